// The companion app on the simulated phone, seen through the bus host API: when it starts,
// what it sends, how it answers and echoes, and what it does with malformed blocks.
#include <gtest/gtest.h>

#include "phonesim/phone.h"
#include "tests/phonesim/host_side.h"

namespace phonesim_test {
namespace {

using phonesim::Phone;
using phonesim::PhoneConfig;
using phonesim::PhoneState;

class PhoneAppTest : public ::testing::Test {
 protected:
  // Plugs a phone, switches it with the given strings and opens the accessory link.
  void bring_up(PhoneConfig config, const std::array<std::string, 6>& strings = kHeadUnitStrings) {
    config.reenumerate_delay_ms = 5;
    phone_ = std::make_unique<Phone>(bus_, config);
    phone_->plug();
    auto normal = open_device(*bus_, config.vid, config.pid);
    ASSERT_TRUE(normal);
    start_accessory(*normal, strings, false);
    ASSERT_TRUE(phone_->wait_state(PhoneState::kAccessory, kWaitMs));
    link_ = open_link(*bus_, config.has_adb ? 0x2D01 : 0x2D00);
    ASSERT_TRUE(link_.handle);
  }
  // Brings the app up and reads its app-status message.
  void bring_up_app(PhoneConfig config = {}) {
    ASSERT_NO_FATAL_FAILURE(bring_up(config));
    ASSERT_TRUE(phone_->wait_app_running(kWaitMs));
    HostLink::Message status;
    ASSERT_EQ(link_.read_message(status), usb::kSuccess);
    ASSERT_EQ(be32(status.header, 68), 1u);
  }

  std::shared_ptr<usb::VirtualBus> bus_ = usb::VirtualBus::create();
  std::unique_ptr<Phone> phone_;
  HostLink link_;
};

std::vector<uint8_t> expected_app_status(uint32_t capture_mode) {
  std::vector<uint8_t> b(512, 0);
  const uint8_t head[32] = {'!', 'B', 'I', 'N', 0, 0, 0, 0,    0, 0, 2, 0,    0, 0, 2, 0,
                            0,   0,   0,   64,  0, 0, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0, 2};
  std::copy(std::begin(head), std::end(head), b.begin());
  for (int i = 32; i < 64; ++i) b[i] = static_cast<uint8_t>(i);
  b[71] = 1;  // command 1 at 68
  b[75] = 1;  // value 1 at 72
  b[80] = static_cast<uint8_t>(capture_mode >> 24);
  b[81] = static_cast<uint8_t>(capture_mode >> 16);
  b[82] = static_cast<uint8_t>(capture_mode >> 8);
  b[83] = static_cast<uint8_t>(capture_mode);
  return b;
}

TEST_F(PhoneAppTest, AppStartsOnlyWhenItsFilterMatches) {
  struct Case {
    const char* name;
    bool installed;
    std::string manufacturer, model;
    bool starts;
  } cases[] = {
      {"match", true, "Brevant, Inc.", "KSLINK", true},
      {"other model", true, "Brevant, Inc.", "KSLINK2", false},
      {"other maker", true, "Brevant", "KSLINK", false},
      {"not installed", false, "Brevant, Inc.", "KSLINK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneConfig config;
    config.app_installed = c.installed;
    config.capture_mode = 0x01020304;
    auto strings = kHeadUnitStrings;
    strings[0] = c.manufacturer;
    strings[1] = c.model;
    ASSERT_NO_FATAL_FAILURE(bring_up(config, strings));
    std::vector<uint8_t> block;
    if (c.starts) {
      EXPECT_TRUE(phone_->wait_app_running(kWaitMs));
      ASSERT_EQ(link_.read(block, 512), usb::kSuccess);
      EXPECT_EQ(block, expected_app_status(0x01020304));
    } else {
      // Nothing comes from a phone whose app did not start.
      EXPECT_EQ(link_.read(block, 512, 300), usb::kErrorTimeout);
      EXPECT_FALSE(phone_->app_running());
    }
    link_ = {};
    phone_.reset();
  }
}

TEST_F(PhoneAppTest, EchoesAppDataOfEverySize) {
  ASSERT_NO_FATAL_FAILURE(bring_up_app());
  // The last one is larger than the bus's endpoint queue.
  const size_t sizes[] = {0, 1, 511, 512, 513, 1000, 70000, (2u << 20) + 3};
  std::vector<std::vector<uint8_t>> sent;
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const auto payload = pattern_bytes(size, static_cast<uint8_t>(size));
    ASSERT_EQ(link_.write(app_data(payload)), 0);
    sent.push_back(payload);

    HostLink::Message echo;
    ASSERT_EQ(link_.read_message(echo), usb::kSuccess);
    const size_t padded = (size + 511) / 512 * 512;
    EXPECT_EQ(be32(echo.header, 4), 3u);
    EXPECT_EQ(be32(echo.header, 8), 512 + padded);
    EXPECT_EQ(be32(echo.header, 20), 0u);
    EXPECT_EQ(be32(echo.header, 28), 1u);
    EXPECT_EQ(be32(echo.header, 64), size);
    EXPECT_EQ(be32(echo.header, 68), 0u);
    ASSERT_EQ(echo.payload.size(), padded);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), echo.payload.begin()));
    EXPECT_TRUE(std::all_of(echo.payload.begin() + size, echo.payload.end(),
                            [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(phone_->received_app_data(), sent);
}

// An app that stops reading: the endpoint's buffer takes the first messages, then the head
// unit's sends time out having moved nothing; once it reads again, nothing was lost.
TEST_F(PhoneAppTest, AppThatStopsReadingMakesSendsTimeOut) {
  PhoneConfig config;
  config.echo_app_data = false;
  ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
  phone_->set_app_reading(false);
  const auto message = app_data(pattern_bytes(3584));  // 4096 bytes with the header
  size_t accepted = 0;
  int rc = 0;
  int moved = -1;
  for (int i = 0; i < 100 && rc == usb::kSuccess; ++i) {
    rc = link_.handle->bulk_transfer(phonesim::kAccessoryEndpointOut,
                                     const_cast<uint8_t*>(message.data()),
                                     static_cast<int>(message.size()), &moved, 50);
    if (rc == usb::kSuccess) ++accepted;
  }
  EXPECT_EQ(rc, usb::kErrorTimeout);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(accepted, usb::kDefaultEndpointBuffer / message.size());

  phone_->set_app_reading(true);
  ASSERT_TRUE(phone_->wait_received_app_data(accepted, kWaitMs));
  EXPECT_EQ(phone_->received_app_data().size(), accepted);
  EXPECT_EQ(link_.write(app_data(pattern_bytes(10))), 0);
  EXPECT_TRUE(phone_->wait_received_app_data(accepted + 1, kWaitMs));
}

TEST_F(PhoneAppTest, AnswersVersionAndHeartbeatAndRecordsControlBlocks) {
  PhoneConfig config;
  config.echo_app_data = false;
  ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
  const std::vector<std::vector<uint8_t>> requests = {control_request(3, 0), control_request(4, 1),
                                                      app_data(pattern_bytes(20)),
                                                      control_request(10, 1)};
  for (const auto& r : requests) ASSERT_EQ(link_.write(r), 0);

  // Only the version and the heartbeat are answered: no lock-screen answer, no echo.
  for (uint32_t command : {3u, 10u}) {
    HostLink::Message answer;
    ASSERT_EQ(link_.read_message(answer), usb::kSuccess);
    EXPECT_EQ(be32(answer.header, 4), 0u);
    EXPECT_EQ(be32(answer.header, 8), 512u);
    EXPECT_EQ(be32(answer.header, 20), 128u);
    EXPECT_EQ(be32(answer.header, 24), 128u);
    EXPECT_EQ(be32(answer.header, 28), 1u);
    EXPECT_EQ(be32(answer.header, 68), command);
    EXPECT_EQ(be32(answer.header, 192), 1u);
  }
  std::vector<uint8_t> nothing;
  EXPECT_EQ(link_.read(nothing, 512, 200), usb::kErrorTimeout);

  ASSERT_TRUE(phone_->wait_received_app_data(1, kWaitMs));
  const auto blocks = phone_->received_control_blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].end(), requests[0].begin()));
  EXPECT_TRUE(std::equal(blocks[1].begin(), blocks[1].end(), requests[1].begin()));
  EXPECT_TRUE(std::equal(blocks[2].begin(), blocks[2].end(), requests[3].begin()));
}

TEST_F(PhoneAppTest, SkipsMalformedBlocksAndHostileLengths) {
  ASSERT_NO_FATAL_FAILURE(bring_up_app());
  auto bad_tag = control_request(3, 0);
  bad_tag[0] = '?';
  auto bad_pattern = control_request(3, 0);
  bad_pattern[63] = 0;
  auto length_past_total = header_block(3, 1024, 0, 0, 1);
  put32(length_past_total, 64, 513);
  auto huge_total = header_block(3, 0xFFFFFFFF, 0, 0, 1);
  put32(huge_total, 64, 16);
  auto short_total = header_block(3, 100, 0, 0, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
  } cases[] = {{"tag", bad_tag},
               {"pattern", bad_pattern},
               {"length past total", length_past_total},
               {"huge total", huge_total},
               {"total below one block", short_total}};
  size_t rejected = 0;
  size_t received = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = pattern_bytes(600, static_cast<uint8_t>(rejected));
    ASSERT_EQ(link_.write(c.block), 0);
    ASSERT_EQ(link_.write(app_data(payload)), 0);
    // The bad block is passed over and the next message is served as usual.
    HostLink::Message echo;
    ASSERT_EQ(link_.read_message(echo), usb::kSuccess);
    EXPECT_EQ(be32(echo.header, 64), 600u);
    ASSERT_TRUE(phone_->wait_received_app_data(++received, kWaitMs));
    EXPECT_EQ(phone_->received_app_data().back(), payload);
    EXPECT_EQ(phone_->rejected_blocks(), ++rejected);
  }
  EXPECT_TRUE(phone_->received_control_blocks().empty());
}

TEST_F(PhoneAppTest, SendsWhatTheTestAsksForAsOneTransfer) {
  ASSERT_NO_FATAL_FAILURE(bring_up_app());

  // Upgrade data: total counts the padding, the payload itself is not padded, so the next
  // header follows right after it.
  const auto upgrade = pattern_bytes(700);
  ASSERT_EQ(phone_->send_upgrade_data(upgrade), 0);
  ASSERT_EQ(phone_->send_app_status(3, 0), 0);
  HostLink::Message m;
  ASSERT_EQ(link_.read_message(m), usb::kSuccess);
  EXPECT_EQ(be32(m.header, 4), 5u);
  EXPECT_EQ(be32(m.header, 8), 512u + 1024u);
  EXPECT_EQ(be32(m.header, 64), 700u);
  EXPECT_EQ(m.payload, upgrade);
  ASSERT_EQ(link_.read_message(m), usb::kSuccess);
  EXPECT_EQ(be32(m.header, 68), 1u);
  EXPECT_EQ(be32(m.header, 72), 3u);

  // A 512-byte payload ends on a whole packet without a zero-length packet, so one host
  // read runs on from the header through the payload into the next header.
  ASSERT_EQ(phone_->send_app_data(pattern_bytes(512)), 0);
  ASSERT_EQ(phone_->send_app_status(1, 2), 0);
  std::vector<uint8_t> run(2048);
  int moved = 0;
  EXPECT_EQ(
      link_.handle->bulk_transfer(phonesim::kAccessoryEndpointIn, run.data(), 2048, &moved, 300),
      usb::kErrorTimeout);
  ASSERT_EQ(moved, 1536);
  EXPECT_EQ(be32(run, 4), 3u);
  EXPECT_EQ(be32(run, 1024 + 4), 0u);

  // Broken blocks for the head unit's error paths.
  ASSERT_EQ(phone_->send_bad_pattern_blocks(3), 0);
  std::vector<uint8_t> bad;
  ASSERT_EQ(link_.read(bad, 3 * 512), usb::kSuccess);
  for (size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(std::string(bad.begin() + b * 512, bad.begin() + b * 512 + 4), "!BIN");
    EXPECT_NE(bad[b * 512 + 33], 33);
  }
  ASSERT_EQ(phone_->send_bad_format_block(), 0);
  ASSERT_EQ(link_.read(bad, 512), usb::kSuccess);
  EXPECT_NE(std::string(bad.begin(), bad.begin() + 4), "!BIN");
  EXPECT_EQ(bad[63], 63);
  ASSERT_EQ(phone_->send_unknown_type_block(8), 0);
  ASSERT_EQ(link_.read(bad, 512), usb::kSuccess);
  EXPECT_EQ(be32(bad, 4), 8u);
  EXPECT_EQ(be32(bad, 8), 512u);
  ASSERT_EQ(phone_->send_app_header(0xFFFFFFFF, 0x7FFFFFFF), 0);
  ASSERT_EQ(link_.read(bad, 512), usb::kSuccess);
  EXPECT_EQ(be32(bad, 4), 3u);
  EXPECT_EQ(be32(bad, 8), 0xFFFFFFFFu);
  EXPECT_EQ(be32(bad, 64), 0x7FFFFFFFu);
  const auto raw = control_request(10, 1);
  ASSERT_EQ(phone_->send_block(raw), 0);
  ASSERT_EQ(link_.read(bad, 512), usb::kSuccess);
  EXPECT_EQ(bad, raw);
  EXPECT_EQ(phone_->send_block(std::vector<uint8_t>(100)), usb::kErrorInvalidParam);
}

TEST_F(PhoneAppTest, SendsFailWithoutAnAccessory) {
  Phone phone(bus_);
  EXPECT_EQ(phone.send_app_status(1, 2), usb::kErrorNoDevice);
  phone.plug();
  EXPECT_EQ(phone.send_app_data(pattern_bytes(10)), usb::kErrorNoDevice);
}

}  // namespace
}  // namespace phonesim_test
