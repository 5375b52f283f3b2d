// The heartbeat: until the app reports its start it waits for that report (15 s); then,
// each time the receive loop finds the phone silent, it sends a heartbeat and expects
// data from the phone within 5 s.
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_session.h"

namespace kslink {
namespace {
constexpr int kMaxFailedSends = 5;
}  // namespace

// Called with release_mutex held.
void LinkSession::start_heartbeat() {
  // A heartbeat left from an earlier session is stopped and joined: each session has its own.
  if (heartbeat_thread.joinable()) stop_heartbeat();
  heartbeat_req.reset();
  heartbeat_rsp.reset();
  heartbeat_running = 1;
  try {
    heartbeat_thread = std::thread([this] { heartbeat_main(); });
  } catch (const std::system_error& e) {
    heartbeat_running = 0;
    KL_LOG_E("heartbeat thread not started: %s\n", e.what());
    return;
  }
  KL_LOG_I("ThreadId = 0x%x\n", static_cast<unsigned>(heartbeat_thread.native_handle()));
}

// Called with release_mutex held.
void LinkSession::stop_heartbeat() {
  heartbeat_running = 0;
  heartbeat_req.set();
  heartbeat_rsp.set();
  if (!heartbeat_thread.joinable()) return;
  heartbeat_thread.join();
  KL_LOG_I("heartbeat msg Thread exit!\n");
}

// The first end recorded wins: the heartbeat's and the receive loop's may race.
void LinkSession::set_exit_type(int exit) {
  int none = 0;
  exit_type.compare_exchange_strong(none, exit);
}

void LinkSession::fail_link(int exit) {
  running = 0;
  set_exit_type(exit);
  heartbeat_running = 0;
}

void LinkSession::heartbeat_main() {
  KL_LOG_I("heartbeat msg thread start\n");
  int failed_sends = 0;
  while (heartbeat_running.load() && exit_type.load() == 0) {
    if (heartbeat_mode.load() == 0) {
      if (heartbeat_req.wait(timings.app_start_ms.load())) continue;
      if (!heartbeat_running.load()) break;
      KL_LOG_E("kl_heartbeat_req_wait ETIMEDOUT\n");
      fail_link(KSLINK_EXIT_APP_TIMEOUT);
      break;
    }
    heartbeat_req.wait(platform::kWaitInfinite);
    if (!heartbeat_running.load()) break;
    // Only data that comes after this heartbeat answers it.
    heartbeat_rsp.reset();
    if (kl_send_heartbeatmsg_req(1) == 0) {
      failed_sends = 0;
      if (!heartbeat_rsp.wait(timings.heartbeat_rsp_ms.load())) {
        if (!heartbeat_running.load()) break;
        KL_LOG_E("kl_heartbeat_rsp_wait ETIMEDOUT\n");
        KL_LOG_E("heart beat msg timeout! \n");
        fail_link(KSLINK_EXIT_NORMAL);
        break;
      }
    } else if (++failed_sends >= kMaxFailedSends) {
      KL_LOG_E("heart beat req failed! \n");
      fail_link(KSLINK_EXIT_NORMAL);
      break;
    }
  }
  KL_LOG_I("heartbeat msg thread exit\n");
}

}  // namespace kslink
