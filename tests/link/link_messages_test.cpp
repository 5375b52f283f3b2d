// The receive loop and the app-data path with a connected simulated phone.
#include <gtest/gtest.h>

#include <future>

#include "link_fixture.h"

namespace linktest {
namespace {

bool got_app_data(size_t n) {
  return recorder().wait([n] { return recorder().app_data.size() >= n; });
}

TEST_F(LinkTest, AppDataTravelsBothWaysForEverySize) {
  phonesim::Phone& phone = add_phone();
  connect(phone);
  const size_t sizes[] = {0,    1,    504,  511,  512,   513,   1023,
                          1024, 4095, 4096, 4097, 16383, 16384, 16385};
  size_t n = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> payload = pattern_bytes(size, static_cast<uint8_t>(size));
    ASSERT_EQ(kl_send_app_data_block_alignment(payload.data(), static_cast<int>(size)), 0);
    ++n;
    ASSERT_TRUE(phone.wait_received_app_data(n, 10000));
    EXPECT_EQ(phone.received_app_data().back(), payload);
    // The phone echoes it: the head unit's receiver gets exactly the payload.
    ASSERT_TRUE(got_app_data(n)) << log_text();
    std::lock_guard<std::mutex> lock(recorder().mutex);
    EXPECT_EQ(recorder().app_data.back(), payload);
  }
  EXPECT_EQ(kl_is_running(), 1);
}

TEST_F(LinkTest, UpgradeDataReachesItsReceiver) {
  phonesim::Phone& phone = add_phone();
  connect(phone);
  for (size_t size : {size_t{1}, size_t{700}, size_t{4096}}) {
    const auto payload = pattern_bytes(size, 3);
    ASSERT_EQ(phone.send_upgrade_data(payload), 0);
    ASSERT_TRUE(recorder().wait([&] {
      return !recorder().upgrade_data.empty() && recorder().upgrade_data.back() == payload;
    })) << size;
  }
}

// Bad blocks are skipped or ignored and the link stays up; the next message gets through.
TEST_F(LinkTest, BadBlocksAreSkippedAndTheStreamResynchronises) {
  phonesim::Phone& phone = add_phone();
  connect(phone);
  ASSERT_EQ(phone.send_bad_pattern_blocks(10), 0);
  ASSERT_EQ(phone.send_bad_format_block(), 0);
  ASSERT_EQ(phone.send_unknown_type_block(8), 0);
  ASSERT_EQ(phone.send_bad_pattern_blocks(3), 0);
  const auto payload = pattern_bytes(100, 9);
  ASSERT_EQ(phone.send_app_data(payload), 0);
  ASSERT_TRUE(got_app_data(1));
  EXPECT_EQ(recorder().app_data.back(), payload);
  EXPECT_EQ(kl_is_running(), 1);
  // One report per run of bad blocks: two runs.
  EXPECT_EQ(log_count("frame: KSLINK_ERROR_CODE_MSG_ERROR_HEADER"), 2);
}

// A transfer from the phone that ends early is a bad block, even when the bytes that came
// hold a good header; the message after it arrives whole.
TEST_F(LinkTest, ShortPacketFromThePhoneLosesNoMessage) {
  phonesim::Phone& phone = add_phone();
  connect(phone);
  // Dispatched, this header (an unknown command) would end the link.
  auto fragment = control_block(2, 19);
  fragment.resize(100);
  ASSERT_EQ(phone.device()->send(phonesim::kAccessoryEndpointIn, fragment, 2000), 0);
  const auto payload = pattern_bytes(1000, 4);
  ASSERT_EQ(phone.send_app_data(payload), 0);
  ASSERT_TRUE(got_app_data(1)) << log_text();
  EXPECT_EQ(recorder().app_data.back(), payload);
  EXPECT_EQ(kl_is_running(), 1);
  EXPECT_EQ(log_count("frame: KSLINK_ERROR_CODE_MSG_ERROR_HEADER"), 1);
}

TEST_F(LinkTest, AppDataWithFailedAllocationEndsTheLink) {
  phonesim::Phone& phone = add_phone();
  connect(phone);
  {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    recorder().fail_alloc = true;
  }
  ASSERT_EQ(phone.send_app_data(pattern_bytes(3000, 1)), 0);
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(recorder().clear_sources, std::vector<int>{KSLINK_EXIT_NORMAL});
  EXPECT_EQ(log_count("msg alloc buffer error"), 1);
}

struct EndCase {
  const char* name;
  std::function<int(phonesim::Phone&)> act;
  const char* log_line;
  int exit_type = KSLINK_EXIT_NORMAL;  // reported to the clear-source callback
  int cut_short = 0;                   // app messages given back cut short
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class LinkEndTest : public LinkTest, public ::testing::WithParamInterface<EndCase> {};

std::vector<uint8_t> upgrade_header(uint32_t total, uint32_t length) {
  auto b = header_block(5, total, 0);
  put_be32(&b[64], length);
  return b;
}

// Every one of these ends the link once: a normal end (status 3, exit type 1), or, for a
// phone that vanished leaving none on the bus, "no device" (status 2, exit type 8).
TEST_P(LinkEndTest, EndsTheLinkCleanly) {
  const EndCase& c = GetParam();
  phonesim::Phone& phone = add_phone();
  connect(phone);
  c.act(phone);
  ASSERT_TRUE(wait_end()) << log_text();
  kl_link_shutdown();
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_EQ(recorder().clear_sources, std::vector<int>{c.exit_type});
  const int status =
      c.exit_type == KSLINK_EXIT_NORMAL ? KSLINK_STATUS_NORMAL_END : KSLINK_STATUS_ABNORMAL_END;
  EXPECT_EQ(recorder().statuses.back(), std::make_pair(status, c.exit_type));
  EXPECT_EQ(recorder().cut_short, c.cut_short);
  EXPECT_EQ(log_count(GetParam().log_line), 1) << log_text();
  EXPECT_EQ(kl_is_running(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkEndTest,
    ::testing::Values(
        EndCase{"ControlSubtype3",
                [](phonesim::Phone& p) { return p.send_block(control_block(3, 1)); },
                "ctrmsg action is 3, invalid!"},
        EndCase{"ControlCommand19",
                [](phonesim::Phone& p) { return p.send_block(control_block(2, 19)); },
                "cmd is 19, invalid!"},
        EndCase{"RefusedCommand",
                [](phonesim::Phone& p) { return p.send_block(control_block(2, 11)); },
                "has no handler"},
        EndCase{"AppStatusValue9", [](phonesim::Phone& p) { return p.send_app_status(9, 2); },
                "app status req value is 9, error!"},
        // Wrong answers and requests of the app.
        EndCase{"HeartbeatAnswer0",
                [](phonesim::Phone& p) { return p.send_block(control_block(1, 10, 0, 0)); },
                "kl_process_heartbeatmsg_rsp value != 1"},
        EndCase{"LandModeAnswer3",
                [](phonesim::Phone& p) { return p.send_block(control_block(1, 5, 0, 3)); },
                "(value <= LANDMODE_RSP_INVALID) || (value >= LANDMODE_RSP_END)"},
        EndCase{"ScreenCaptureAnswer0",
                [](phonesim::Phone& p) { return p.send_block(control_block(1, 16, 0, 0)); },
                "(value <= SC_SUPPORT_RSP_INVALID) || (value >= SC_SUPPORT_RSP_END)"},
        EndCase{"LockState0",
                [](phonesim::Phone& p) { return p.send_block(control_block(2, 4, 0)); },
                "lock screen req value is 0, error!"},
        EndCase{"LockState4",
                [](phonesim::Phone& p) { return p.send_block(control_block(2, 4, 4)); },
                "lock screen req value is 4, error!"},
        EndCase{"PhoneAnswersHeartbeatWithWrongValue",
                [](phonesim::Phone& p) {
                  p.set_answer(10, phonesim::Answer::kWrongValue);
                  return 0;
                },
                "kl_process_heartbeatmsg_rsp value != 1"},
        EndCase{"PhoneAnswersHeartbeatWithWrongCommand",
                [](phonesim::Phone& p) {
                  p.set_answer(10, phonesim::Answer::kWrongCommand);
                  return 0;
                },
                "cmd is 19, invalid!"},
        EndCase{"HeartbeatRequestFromTheApp",
                [](phonesim::Phone& p) { return p.send_block(control_block(2, 10, 1)); },
                "(heartbeat) has no handler"},
        EndCase{"AppTotalBelowHeader", [](phonesim::Phone& p) { return p.send_app_header(100, 0); },
                "app data length error"},
        EndCase{"AppLengthBeyondPayload",
                [](phonesim::Phone& p) { return p.send_app_header(1024, 2000); },
                "app data length error"},
        EndCase{"AppHugeTotal",
                [](phonesim::Phone& p) { return p.send_app_header(0xFFFFFE00u, 16); },
                "app data length error"},
        EndCase{"UpgradeHugeLength",
                [](phonesim::Phone& p) { return p.send_block(upgrade_header(1024, 0xFFFFFFF0u)); },
                "upgrade data length error"},
        EndCase{"UpgradeLengthBeyondPayload",
                [](phonesim::Phone& p) { return p.send_block(upgrade_header(1024, 2000)); },
                "upgrade data length error"},
        // The phone took part of a message and then nothing more: the rest cannot be
        // sent, and the link ends rather than go on out of step.
        EndCase{"SendCutByTimeOut",
                [](phonesim::Phone& p) {
                  kslink::session().timings.send_finish_limit = 1;
                  p.set_app_reading(false);
                  const auto payload = pattern_bytes(65536, 5);
                  EXPECT_NE(kl_send_app_data(payload.data(), 65536, 65536), 0);
                  return 0;
                },
                "message cut short"},
        EndCase{"VanishWhileIdle",
                [](phonesim::Phone& p) {
                  p.unplug();
                  return 0;
                },
                "app-hu exit::LIBUSB_ERROR_NO_DEVICE", KSLINK_NO_DEVICE},
        EndCase{"VanishMidPayload",
                [](phonesim::Phone& p) {
                  return p.send_app_data_then_vanish(pattern_bytes(5000, 1), 1024);
                },
                "kl_read_app_data error", KSLINK_NO_DEVICE, 1},
        EndCase{"VanishThenHeadUnitSends",
                [](phonesim::Phone& p) {
                  p.unplug();
                  const uint8_t data[4] = {1, 2, 3, 4};
                  EXPECT_NE(kl_send_app_data_block_alignment(data, 4), 0);
                  return 0;
                },
                "app-hu exit::LIBUSB_ERROR_NO_DEVICE", KSLINK_NO_DEVICE}),
    [](const auto& info) { return std::string(info.param.name); });

// A send that timed out after the phone took part of it is finished once the phone reads
// again: it and every later message arrive whole, and the link stays up. (The phone used
// to read the next messages as the rest of the cut one.)
TEST_F(LinkTest, SendCutByTimeOutIsFinishedInStep) {
  phonesim::Phone& phone = add_phone();
  connect(phone);
  phone.set_app_reading(false);
  const auto payload = pattern_bytes(65536, 5);
  auto sending = std::async(std::launch::async, [&] {
    return kl_send_app_data(payload.data(), static_cast<int>(payload.size()),
                            static_cast<int>(payload.size()));
  });
  ASSERT_TRUE(eventually([&] { return log_count("timeout_count = ") >= 1; })) << log_text();
  phone.set_app_reading(true);
  EXPECT_EQ(sending.get(), 0) << log_text();
  for (size_t n = 1; n <= 3; ++n) {
    const auto later = pattern_bytes(700 * n, static_cast<uint8_t>(n));
    ASSERT_EQ(kl_send_app_data_block_alignment(later.data(), static_cast<int>(later.size())), 0);
    ASSERT_TRUE(phone.wait_received_app_data(n + 1, 10000)) << log_text();
    EXPECT_EQ(phone.received_app_data().back(), later);
  }
  EXPECT_EQ(phone.received_app_data().front(), payload);
  ASSERT_EQ(kl_send_lockscreen_req(1), 0);
  EXPECT_TRUE(eventually([&] {
    for (const auto& b : phone.received_control_blocks()) {
      if (get_be32(&b[68]) == 4) return true;
    }
    return false;
  }));
  EXPECT_EQ(phone.rejected_blocks(), 0u);
  EXPECT_EQ(kl_is_running(), 1);
}

TEST_F(LinkTest, PhoneVanishingRightAfterReopenEndsOnce) {
  phonesim::PhoneConfig cfg;
  phonesim::Phone& phone = add_phone(cfg);
  phone.set_vanish_after_reenumerate_ms(0);
  ASSERT_EQ(kl_aoa_start(cfg.vid, cfg.pid, 0), 0);
  ASSERT_TRUE(wait_end(20000)) << log_text();
  kl_link_shutdown();
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_EQ(recorder().clear_sources.size(), 1u);
}

}  // namespace
}  // namespace linktest
