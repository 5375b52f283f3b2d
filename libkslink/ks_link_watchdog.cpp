// Starting the phone-side programs: the watchdog (up to five start threads at a time, a
// time limit), the capture server, the dex, and the copy path that takes the programs
// from the phone app's own folder.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "libaoa/usb_aoa_adb.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_prepare_util.h"
#include "libkslink/ks_link_session.h"
#include "platform/platform.h"

namespace kslink::prep {
namespace {

constexpr int kMaxStartThreads = 5;

// One start of the watchdog: its start threads, their count and the time limit.
class WatchdogStart {
 public:
  // 0 once "omsm_check" reports the watchdog, -2 after the time limit, -1 on a failure.
  int run() {
    active_ = true;
    std::thread timer([this] { timer_main(); });
    int result = -1;
    int started = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(count_mutex_);
        while (count_ < kMaxStartThreads) {
          if (!shell_threads().start([this] { start_thread(); })) break;
          ++count_;
          ++started;
          KL_LOG_I("ThreadId = 0x%x\n", static_cast<unsigned>(started));
        }
      }
      if (!ended_.wait(prepare_timings().watchdog_wait_ms.load())) {
        KL_LOG_W("kl_start_oms_monitor_wait ETIMEDOUT\n");
        KL_LOG_W("start_oms_monitor timeout, timeOutCounter = %d\n", started);
      }
      const int running = watchdog_running();
      if (running < 0) break;
      if (running == 1) {
        result = 0;
        break;
      }
      KL_LOG_I("counter = %d\n", started);
      if (timed_out_.load()) {
        result = -2;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(timer_mutex_);
      active_ = false;
    }
    timer_cv_.notify_all();
    timer.join();
    // The start threads may still wait in their shells: the ADB host's stop ends them.
    return result;
  }

 private:
  void start_thread() {
    char output[256] = {};
    const int ret = if_aoa_adb_shell((phone_path("oms_monitor") + " &").c_str(), output,
                                     static_cast<int>(sizeof output));
    if (ret != 0) KL_LOG_E("start oms_monitor error!ret = %d\n", ret);
    std::lock_guard<std::mutex> lock(count_mutex_);
    --count_;
    ended_.set();  // under the mutex: the starter outlives every signal of its threads
    KL_LOG_I("start oms_monitor exit, ret = %d\n", ret);
  }

  void timer_main() {
    KL_LOG_I("start_oms_monitor_timer_thread start!\n");
    std::unique_lock<std::mutex> lock(timer_mutex_);
    const auto limit = std::chrono::milliseconds(prepare_timings().watchdog_limit_ms.load());
    if (!timer_cv_.wait_for(lock, limit, [this] { return !active_; })) {
      KL_LOG_E("start_oms_monitor timeout!\n");
      timed_out_ = true;
    }
  }

  std::mutex count_mutex_;  // guards count_ (and orders the event's last signal)
  int count_ = 0;
  platform::Event ended_{false};
  std::mutex timer_mutex_;  // guards active_
  std::condition_variable timer_cv_;
  bool active_ = false;
  std::atomic<bool> timed_out_{false};
};

}  // namespace
}  // namespace kslink::prep

using kslink::prep::phone_path;

int kl_start_oms_monitor(void) {
  kslink::prep::ProvisionState& s = kslink::prep::state();
  if (s.oms_pushed.load() == 0) {
    const int running = kslink::prep::watchdog_running();
    if (running < 0) return -1;
    if (running == 1) {
      KL_LOG_I("oms_monitor start ok!\n");
      return 0;
    }
    if (kl_stop_oms_monitor() != 0) {
      KL_LOG_E("kl_stop_oms_monitor NG!\n");
      return -1;
    }
  }
  s.oms_pushed = 0;
  // The start threads signal the starter: it lives until the ADB host's stop ended them.
  static std::mutex starts_mutex;  // one start at a time
  std::lock_guard<std::mutex> one(starts_mutex);
  static std::unique_ptr<kslink::prep::WatchdogStart> start;
  kslink::prep::shell_threads().join_all();  // threads of an earlier start have ended
  start = std::make_unique<kslink::prep::WatchdogStart>();
  const int ret = start->run();
  if (ret == 0) {
    KL_LOG_I("oms_monitor start ok!\n");
    return 0;
  }
  KL_LOG_E("oms_monitor start ng!\n");
  return ret;
}

int kl_aoa_start_ooomserver(const char* path) {
  if (path == nullptr) return aoa_adb_shell_start_ooomserver(nullptr);
  const std::string server = path;
  const kslink::PrepareTimings& t = kslink::prepare_timings();
  const int attempts = t.server_attempts.load();
  for (int i = 0; i < attempts; ++i) {
    kslink::prep::shell_threads().start([server] {
      const int ret = aoa_adb_shell_start_ooomserver(server.c_str());
      if (ret != 0) KL_LOG_E("start ooomserver error!ret = %d\n", ret);
      KL_LOG_I("start ooomserver exit, ret = %d\n", ret);
    });
    platform::sleep_ms(static_cast<uint32_t>(t.server_wait_ms.load()));
    int* pids = nullptr;
    const int count = aoa_adb_ooomserver_pids(&pids);
    KL_LOG_I("PID Count = %d \n", count);
    if (count == 1 && pids != nullptr) {
      KL_LOG_I("ooomserver start! PID = %d\n", pids[0]);
      return 0;
    }
    if (count < 0 || check_device() == 0) break;  // the phone is gone: no more attempts
  }
  KL_LOG_E("kl_aoa_start_ooomserver error\n");
  return -1;
}

int kl_start_dex(void) {
  char result[512] = {};
  const int ret = if_aoa_adb_shell(
      "export CLASSPATH=/data/local/tmp/Control.dex  &&   exec app_process /data/local/tmp "
      "com.brevant.qivcontrol.Control",
      result, static_cast<int>(sizeof result));
  KL_LOG_I("adb_shell1 cResult=[%s] ret=[%d]\n", result, ret);
  return ret;
}

int kl_prepare_for_kslink_adb_copy(void) {
  kslink::LinkSession& session = kslink::session();
  kslink::AdbCopy copy;
  {
    std::lock_guard<std::mutex> lock(session.adb_copy_mutex);
    copy = session.adb_copy;
  }
  if (copy.copy == 1) {
    if (kl_stop_oms_monitor() != 0) {
      KL_LOG_E("kl_stop_oms_monitor NG!\n");
      return -1;
    }
    if (kl_stop_ooomserver() != 0) {
      KL_LOG_E("kl_stop_ooomserver error!\n");
      return -1;
    }
    KL_LOG_I("gAdbCopyPath[%s] \n", copy.path.c_str());
    // The folder comes from the phone: quoted, with the wildcard outside the quotes.
    const std::string busybox = copy.busybox == 0 ? "busybox " : "";
    const std::string commands[] = {
        busybox + "cp -f " + kslink::prep::quote(copy.path) + "/* " + kslink::prep::kPhoneFolder +
            "/",
        (copy.busybox == 1 ? "" : "busybox ") + std::string("chmod 777 /data/local/tmp/*"),
    };
    for (const std::string& command : commands) {
      char result[512] = {};
      const int ret = if_aoa_adb_shell(command.c_str(), result, static_cast<int>(sizeof result));
      KL_LOG_I("adb_shell1 cResult=[%s] iResultLen=[%d]\n", result, ret);
    }
  }
  if (copy.dex == 1) {
    const int ret = kl_start_dex();
    if (ret != 0) KL_LOG_E("kl_start_dex error!\n");
    return ret;
  }
  const int ret = kl_start_oms_monitor();
  if (ret != 0) {
    KL_LOG_E("kl_start_oms_monitor error!\n");
    return ret == -2 ? KSLINK_ERROR_CODE_WATCHDOG_DOWN : ret;
  }
  return 0;
}
