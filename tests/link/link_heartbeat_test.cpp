// The heartbeat with shortened timers: an app that never reports its start, a phone that
// answers heartbeats while idle, and one that falls silent.
#include <gtest/gtest.h>

#include <chrono>

#include "link_fixture.h"

namespace linktest {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(LinkTest, AppThatNeverStartsEndsTheLinkWithExitType4) {
  kslink::session().timings.app_start_ms = 300;
  phonesim::PhoneConfig cfg;
  cfg.app_installed = false;
  add_phone(cfg);
  ASSERT_EQ(kl_aoa_start(cfg.vid, cfg.pid, 0), 0);
  ASSERT_TRUE(wait_end()) << log_text();
  kl_link_shutdown();
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_EQ(recorder().clear_sources, std::vector<int>{KSLINK_EXIT_APP_TIMEOUT});
  EXPECT_EQ(recorder().statuses,
            (std::vector<std::pair<int, int>>{{KSLINK_STATUS_ABNORMAL_END, 4}}));
  EXPECT_EQ(log_count("kl_heartbeat_req_wait ETIMEDOUT"), 1);
}

// Heartbeats flow while the link is idle and are answered; once the phone falls silent
// the link ends one silent read (500 ms) plus the response wait after its last data.
TEST_F(LinkTest, SilentPhoneEndsTheLinkAfterOneSilentReadAndTheResponseWait) {
  constexpr int kResponseWaitMs = 1000;
  kslink::session().timings.heartbeat_rsp_ms = kResponseWaitMs;
  phonesim::Phone& phone = add_phone();
  connect(phone);
  auto heartbeats = [&] {
    int n = 0;
    for (const auto& b : phone.received_control_blocks()) n += get_be32(&b[68]) == 10;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 2; }));
  ASSERT_EQ(kl_is_running(), 1);

  ASSERT_EQ(phone.send_app_data(pattern_bytes(16, 2)), 0);
  ASSERT_TRUE(recorder().wait([] { return !recorder().app_data.empty(); }));
  phone.set_silent(true);  // reads on, answers nothing
  const auto last_data = Clock::now();
  ASSERT_TRUE(wait_end()) << log_text();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_data).count();
  kl_link_shutdown();
  EXPECT_GE(elapsed, 500 + kResponseWaitMs - 100);
  // Room for two loaded cores, still short of the 5 s default response wait.
  EXPECT_LT(elapsed, 500 + kResponseWaitMs + 3000);
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_EQ(recorder().clear_sources, std::vector<int>{KSLINK_EXIT_NORMAL});
  EXPECT_EQ(log_count("heart beat msg timeout!"), 1) << log_text();
}

// Every end gives back what the session held, whatever its exit type: after an app that
// never started (exit type 4) the next session has its own heartbeat, which notices a
// phone that falls silent (it used to find the old heartbeat unjoined and start none).
TEST_F(LinkTest, AfterAnAbnormalEndTheNextSessionHasItsHeartbeat) {
  kslink::LinkSession& s = kslink::session();
  s.timings.app_start_ms = 300;
  s.timings.heartbeat_rsp_ms = 500;
  phonesim::PhoneConfig cfg;
  cfg.app_installed = false;
  phonesim::Phone& first = add_phone(cfg);
  ASSERT_EQ(kl_aoa_start(cfg.vid, cfg.pid, 0), 0);
  ASSERT_TRUE(wait_end()) << log_text();
  EXPECT_EQ(log_count("if_usb_aoa_exit exit!"), 1) << log_text();
  EXPECT_EQ(log_count("heartbeat msg Thread exit!"), 1);

  first.unplug();
  recorder().reset();
  kl_session_reset();
  phonesim::Phone& second = add_phone();
  connect(second);
  second.set_silent(true);
  ASSERT_TRUE(wait_end(10000)) << log_text();
  kl_link_shutdown();
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_EQ(recorder().clear_sources, std::vector<int>{KSLINK_EXIT_NORMAL});
  EXPECT_EQ(log_count("heartbeat msg thread start"), 2);
  EXPECT_EQ(log_count("heart beat msg timeout!"), 1);
}

}  // namespace
}  // namespace linktest
