// Message blocks as they go on the wire.
#include <gtest/gtest.h>

#include "libkslink/buffer.h"
#include "link_fixture.h"

namespace linktest {
namespace {

TEST(LinkBlocks, AppHeaderKnownAnswer) {
  uint8_t block[512] = {};
  kl_pack_app_header(block, 1000, 1024, 1, 0);
  const uint8_t expected[64] = {
      '!',  'B',  'I',  'N',  0,    0,    0,    3,    0,    0,    0x06, 0x00, 0,    0,    0x02,
      0x00, 0,    0,    0,    0x40, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0,    1,    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C,
      0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B,
      0x3C, 0x3D, 0x3E, 0x3F};
  EXPECT_EQ(0, std::memcmp(block, expected, 64));
  EXPECT_EQ(get_be32(block + 64), 1000u);
  EXPECT_EQ(get_be32(block + 68), 0u);
  EXPECT_EQ(kl_check_pattern(block), 1);
  EXPECT_EQ(get_msg_dataFormat(block), 0);
  block[40] ^= 1;
  EXPECT_EQ(kl_check_pattern(block), 0);
  block[0] = '?';
  EXPECT_EQ(get_msg_dataFormat(block), -1);

  uint8_t ctrl[512] = {};
  kl_pack_ctrl_header(ctrl);
  EXPECT_EQ(get_be32(ctrl + 4), 0u);
  EXPECT_EQ(get_be32(ctrl + 8), 512u);
  EXPECT_EQ(get_be32(ctrl + 20), 128u);
  EXPECT_EQ(get_be32(ctrl + 24), 128u);
}

// The phone's app is not installed, so the test reads the accessory's OUT endpoint itself.
class RawAccessoryTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    phonesim::PhoneConfig cfg;
    cfg.app_installed = false;
    phone_ = &add_phone(cfg);
    int index = -1;
    ASSERT_EQ(kl_accessery_mode_init(&index, cfg.vid, cfg.pid, 0), 0);
    ASSERT_TRUE(phone_->wait_state(phonesim::PhoneState::kAccessory, 5000));
    ASSERT_EQ(kl_usb_aoa_init(index), 0);
  }
  std::vector<uint8_t> read_out(size_t n) {
    std::vector<uint8_t> buf(n);
    int got = 0;
    EXPECT_EQ(phone_->device()->receive(phonesim::kAccessoryEndpointOut, buf, 2000, &got), 0);
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
  phonesim::Phone* phone_ = nullptr;
};

TEST_F(RawAccessoryTest, AppDataIsPaddedToWholeBlocks) {
  const auto payload = pattern_bytes(1000, 5);
  ASSERT_EQ(kl_send_app_data_block_alignment(payload.data(), 1000), 0);
  const auto wire = read_out(512 + 1024);
  ASSERT_EQ(wire.size(), 1536u);
  EXPECT_EQ(get_be32(&wire[4]), 3u);
  EXPECT_EQ(get_be32(&wire[8]), 1536u);
  EXPECT_EQ(get_be32(&wire[28]), 1u);
  EXPECT_EQ(get_be32(&wire[64]), 1000u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire.begin() + 512));
  EXPECT_TRUE(std::all_of(wire.begin() + 1512, wire.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(RawAccessoryTest, ProcessResultIsOneBlock) {
  ASSERT_EQ(kl_send_process_ret(-3), 0);
  const auto wire = read_out(512);
  ASSERT_EQ(wire.size(), 512u);
  EXPECT_EQ(get_be32(&wire[4]), 3u);
  EXPECT_EQ(get_be32(&wire[8]), 512u);
  EXPECT_EQ(get_be32(&wire[28]), 2u);
  EXPECT_EQ(get_be32(&wire[64]), 0u);
  EXPECT_EQ(get_be32(&wire[68]), 0xFFFFFFFDu);
}

}  // namespace
}  // namespace linktest
