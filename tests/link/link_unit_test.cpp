// Message blocks as they go on the wire.
#include <gtest/gtest.h>

#include "libkslink/buffer.h"
#include "link_fixture.h"
#include "tests/aoa/fake_usb.h"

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

// The receive loop on a handle that replays scripted transfer results (each block of 0x5A
// bytes, so never a good header): what ends a header read and what the loop makes of it.
struct ReceiveCase {
  const char* name;
  std::vector<aoatest::Step> script;
  std::vector<int> lengths;            // of the transfers the loop asked for
  std::vector<const char*> log_lines;  // each logged exactly once
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ScriptedReceiveTest : public LinkTest, public ::testing::WithParamInterface<ReceiveCase> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    kl_usb_exit();
    device_ = std::make_shared<aoatest::ScriptedDevice>(0x18D1, 0x2D01);
    usb::set_default_context(std::make_shared<aoatest::ScriptedContext>(device_));
    ASSERT_GE(kl_usb_init(), 0);
    int function = 0;
    ASSERT_EQ(if_usb_aoa_init(0, &function), 0);
  }
  void TearDown() override {
    if_usb_aoa_exit();
    LinkTest::TearDown();
  }
  std::shared_ptr<aoatest::ScriptedDevice> device_;
};

TEST_P(ScriptedReceiveTest, EndsOrSkipsAsScripted) {
  const ReceiveCase& c = GetParam();
  device_->handle()->script(c.script);
  kl_process_msg();  // returns when the loop ends
  std::vector<int> lengths;
  for (const auto& t : device_->handle()->transfers()) lengths.push_back(t.length);
  EXPECT_EQ(lengths, c.lengths);
  for (const char* line : c.log_lines) EXPECT_EQ(log_count(line), 1) << line << log_text();
  EXPECT_EQ(kl_is_running(), 0);
}

constexpr int kTimeout = usb::kErrorTimeout;
constexpr const char* kBadBlock = "frame: KSLINK_ERROR_CODE_MSG_ERROR_HEADER";
constexpr const char* kNoDevice = "app-hu exit::LIBUSB_ERROR_NO_DEVICE";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedReceiveTest,
    ::testing::Values(
        // An oversized packet is a failed read, never a block.
        ReceiveCase{"OverflowEndsTheLink",
                    {{usb::kErrorOverflow, 100}},
                    {512},
                    {"aoa_accessory revdata ret= -8 len=100"}},
        // A transfer that ended early is one bad block; the next read asks for a new block.
        ReceiveCase{"ShortHeaderIsABadBlock",
                    {{0, 100}, {usb::kErrorNoDevice, 0}},
                    {512, 512},
                    {kBadBlock, kNoDevice}},
        ReceiveCase{"TimedOutPartialHeaderIsABadBlock",
                    {{kTimeout, 100}, {kTimeout, 0}, {usb::kErrorNoDevice, 0}},
                    {512, 512, 512},
                    {kBadBlock, kNoDevice}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// A stop that lands before the receive loop starts: the loop never sets running, reads
// nothing and reports nothing.
TEST_F(ScriptedReceiveTest, StopBeforeTheLoopStartsKeepsItFromRunning) {
  device_->handle()->script({{usb::kErrorNoDevice, 0}});
  kl_aoa_stop();
  kl_process_msg();
  EXPECT_TRUE(device_->handle()->transfers().empty());
  EXPECT_EQ(kl_is_running(), 0);
  EXPECT_TRUE(recorder().clear_sources.empty());
}

}  // namespace
}  // namespace linktest
