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

using PhoneAppTest = PhoneAppFixture;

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
// unit's send times out, having moved only the whole packets the buffer still had room for
// (a block the app's waiting read took makes room for one). Once the app reads again and
// the head unit has sent the rest of that message, nothing was lost.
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
  EXPECT_EQ(moved % 512, 0);
  EXPECT_LE(moved, 512);
  EXPECT_EQ(accepted, usb::kDefaultEndpointBuffer / message.size());

  phone_->set_app_reading(true);
  ASSERT_EQ(link_.write(std::span(message).subspan(static_cast<size_t>(moved))), 0);
  ++accepted;
  ASSERT_TRUE(phone_->wait_received_app_data(accepted, kWaitMs));
  EXPECT_EQ(phone_->received_app_data().size(), accepted);
  EXPECT_EQ(link_.write(app_data(pattern_bytes(10))), 0);
  EXPECT_TRUE(phone_->wait_received_app_data(accepted + 1, kWaitMs));
  EXPECT_EQ(phone_->rejected_blocks(), 0u);
}

// An answer the head unit never takes is a failed send, not a sent one: the app ends.
TEST_F(PhoneAppTest, AnswerNeverTakenEndsTheApp) {
  PhoneConfig config;
  config.send_timeout_ms = 200;
  ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
  bus_->set_queue_limit(0);  // nothing is buffered: a send waits for the head unit's read
  ASSERT_EQ(link_.write(control_request(3, 0)), 0);
  EXPECT_TRUE(phone_->wait_app_running(kWaitMs, false));
}

// Every request of the head unit with each way of answering it. An echoed app-data
// message after each request marks where its answer, if any, ends.
TEST_F(PhoneAppTest, AnswersEachRequestAsConfigured) {
  using phonesim::Answer;
  PhoneConfig config;
  config.capture_mode = 0;  // no video after the screen-capture support answer
  config.land_mode_answer = 2;
  ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
  struct Case {
    uint32_t command, request_value;
    Answer how;
    uint32_t answer_command;  // 0: no answer
    size_t offset;
    uint32_t value;
  } cases[] = {
      {2, 0, Answer::kRight, 2, 192, 1},
      {3, 0, Answer::kRight, 3, 192, 1},
      {3, 0, Answer::kNone, 0, 0, 0},
      {4, 1, Answer::kRight, 4, 72, 1},
      {4, 9, Answer::kRight, 4, 72, 2},  // a state it does not know: its own
      {4, 1, Answer::kWrongValue, 4, 72, 0},
      {5, 1, Answer::kRight, 5, 192, 2},
      {5, 1, Answer::kWrongValue, 5, 192, 3},
      {6, 0, Answer::kRight, 6, 192, 1},
      {7, 2, Answer::kRight, 7, 192, 1},
      {10, 1, Answer::kRight, 10, 192, 1},
      {10, 1, Answer::kWrongValue, 10, 192, 0},
      {10, 1, Answer::kWrongCommand, 19, 192, 1},
      {10, 1, Answer::kNone, 0, 0, 0},
      {11, 1, Answer::kRight, 0, 0, 0},
      {12, 1, Answer::kRight, 0, 0, 0},
      {12, 1, Answer::kWrongValue, 12, 192, 0},
      {14, 5, Answer::kRight, 0, 0, 0},
      {15, 1, Answer::kRight, 15, 192, 1},
      {15, 1, Answer::kWrongValue, 15, 192, 2},
      {16, 3, Answer::kRight, 16, 192, 1},
      {16, 3, Answer::kWrongValue, 16, 192, 3},
      {16, 3, Answer::kWrongCommand, 19, 192, 1},
      {18, 0, Answer::kRight, 18, 192, 0},
      {18, 0, Answer::kWrongValue, 18, 192, 2},
  };
  size_t answers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command) + " how " +
                 std::to_string(static_cast<int>(c.how)));
    phone_->set_answer(c.command, c.how);
    ASSERT_EQ(link_.write(control_request(c.command, c.request_value)), 0);
    ASSERT_EQ(link_.write(app_data(pattern_bytes(4))), 0);
    HostLink::Message m;
    ASSERT_EQ(link_.read_message(m), usb::kSuccess);
    if (c.answer_command != 0) {
      ++answers;
      EXPECT_EQ(be32(m.header, 4), 0u);
      EXPECT_EQ(be32(m.header, 8), 512u);
      EXPECT_EQ(be32(m.header, 20), 128u);
      EXPECT_EQ(be32(m.header, 24), 128u);
      EXPECT_EQ(be32(m.header, 28), 1u);
      EXPECT_EQ(be32(m.header, 68), c.answer_command);
      EXPECT_EQ(be32(m.header, c.offset), c.value);
      ASSERT_EQ(link_.read_message(m), usb::kSuccess);
    }
    EXPECT_EQ(be32(m.header, 4), 3u) << "the echo follows at once";
    phone_->set_answer(c.command, Answer::kRight);
  }
  EXPECT_EQ(phone_->received_control_blocks().size(), std::size(cases));
  // The app's status at start and its answers.
  EXPECT_EQ(phone_->sent_control_blocks().size(), 1 + answers);
}

// The texts and the adb-copy fields of the answers, byte for byte.
TEST_F(PhoneAppTest, AnswerBodiesByTheirLayout) {
  PhoneConfig config;
  config.app_version = "9.8.7";
  config.bluetooth_address = "AA:BB:CC:DD:EE:FF";
  config.adb_copy = {.copy_flag = 1, .busybox_flag = 0, .dex_flag = 1,
                     .path = "/sdcard/kslink/" + std::string(300, 'p')};
  ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
  const auto expect_answer = [&](uint32_t command) {
    auto b = header_block(0, 512, 128, 128, 1);
    put32(b, 68, command);
    return b;
  };
  auto version = expect_answer(3);
  std::copy_n("9.8.7", 5, version.begin() + 72);
  put32(version, 192, 1);
  auto bluetooth = expect_answer(2);
  std::copy_n("AA:BB:CC:DD:EE:FF", 17, bluetooth.begin() + 72);
  put32(bluetooth, 192, 1);
  auto copy = expect_answer(18);
  put32(copy, 192, 1);
  put32(copy, 196, 0);
  put32(copy, 200, 1);
  put32(copy, 204, 255);  // the directory is cut to 255 bytes, then a zero
  const std::string path = config.adb_copy.path.substr(0, 255);
  std::copy(path.begin(), path.end(), copy.begin() + 208);
  for (const auto& [command, expected] :
       {std::pair{3u, version}, std::pair{2u, bluetooth}, std::pair{18u, copy}}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(link_.write(control_request(command, 0)), 0);
    std::vector<uint8_t> block;
    ASSERT_EQ(link_.read(block, 512), usb::kSuccess);
    EXPECT_EQ(block, expected);
  }
}

// Heartbeats unanswered while everything else goes on; a silent app sends nothing at all.
TEST_F(PhoneAppTest, HeartbeatAndSilenceKnobs) {
  ASSERT_NO_FATAL_FAILURE(bring_up_app());
  phone_->set_heartbeat_answers(false);
  ASSERT_EQ(link_.write(control_request(10, 1)), 0);
  ASSERT_EQ(link_.write(control_request(3, 0)), 0);
  HostLink::Message m;
  ASSERT_EQ(link_.read_message(m), usb::kSuccess);
  EXPECT_EQ(be32(m.header, 68), 3u);

  phone_->set_silent(true);
  phone_->start_video();
  for (const auto& r :
       {control_request(10, 1), control_request(3, 0), app_data(pattern_bytes(9))}) {
    ASSERT_EQ(link_.write(r), 0);
  }
  ASSERT_TRUE(phone_->wait_received_app_data(1, kWaitMs));
  std::vector<uint8_t> nothing;
  EXPECT_EQ(link_.read(nothing, 512, 200), usb::kErrorTimeout);
  EXPECT_EQ(phone_->frames_sent(), 0u);

  // Back to speaking: heartbeats are answered again and the video starts.
  phone_->set_silent(false);
  phone_->set_heartbeat_answers(true);
  ASSERT_EQ(link_.write(control_request(10, 1)), 0);
  bool heartbeat_answered = false, video = false;
  for (int i = 0; i < 10 && !(heartbeat_answered && video); ++i) {
    ASSERT_EQ(link_.read_message(m), usb::kSuccess);
    heartbeat_answered |= be32(m.header, 4) == 0 && be32(m.header, 68) == 10;
    video |= be32(m.header, 4) == 1;
  }
  EXPECT_TRUE(heartbeat_answered);
  EXPECT_TRUE(video);
}

// The app's own requests: lock screen and link upgrade on demand, and the request to
// mirror once it answered the version request.
TEST_F(PhoneAppTest, SendsItsOwnRequests) {
  PhoneConfig config;
  config.request_mirroring = true;
  ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
  ASSERT_EQ(phone_->send_lock_screen_request(1), 0);
  ASSERT_EQ(phone_->send_link_upgrade_request(3), 0);
  ASSERT_EQ(link_.write(control_request(3, 0)), 0);
  ASSERT_EQ(link_.write(control_request(3, 0)), 0);  // a second version: no second request
  ASSERT_EQ(link_.write(app_data(pattern_bytes(4))), 0);
  struct Expected {
    uint32_t subtype, command, value_offset, value;
  } expected[] = {{2, 4, 72, 1}, {2, 13, 72, 3}, {1, 3, 192, 1},
                  {2, 13, 72, 5}, {1, 3, 192, 1}};
  for (const Expected& e : expected) {
    HostLink::Message m;
    ASSERT_EQ(link_.read_message(m), usb::kSuccess);
    EXPECT_EQ(be32(m.header, 28), e.subtype);
    EXPECT_EQ(be32(m.header, 68), e.command);
    EXPECT_EQ(be32(m.header, e.value_offset), e.value);
  }
  HostLink::Message echo;
  ASSERT_EQ(link_.read_message(echo), usb::kSuccess);
  EXPECT_EQ(be32(echo.header, 4), 3u);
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
