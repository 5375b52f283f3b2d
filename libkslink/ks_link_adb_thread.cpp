// The provisioning thread of a session (adb_thread) and its time limit: ADB on the
// accessory's ADB interface, the helper pipeline or the copy path, then mirroring starts
// (status 9) or is reported unavailable (status 8), once. When no frame arrives within
// the capture-screen time-out after that, the capture server is started directly.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_accessory.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_prepare_util.h"
#include "libkslink/ks_link_session.h"

namespace kslink::prep {
namespace {

constexpr int kScreenReqMirror = 16;
constexpr int kFramePollMs = 20;
// The capture servers the app may name by index in its status.
constexpr const char* kServerNames[] = {"ooomserver4.0", "ooomserver4.1", "ooomserver4.2",
                                        "ooomserver4.3", "ooomserver4.4"};

class AdbWorker {
 public:
  ~AdbWorker() { stop_and_join(); }

  int start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_.load()) {
      KL_MSG_LOG_W("adb_thread is running already\n");
      return -1;
    }
    join_locked();
    {
      std::lock_guard<std::mutex> timer_lock(timer_mu_);
      done_ = false;
      stop_ = false;
    }
    timed_out_ = false;
    running_ = true;
    try {
      timer_ = std::thread([this] { timer_main(); });
      thread_ = std::thread([this] { adb_main(); });
    } catch (const std::system_error& e) {
      KL_MSG_LOG_E("adb_thread creation failed: %s\n", e.what());
      finish_timer();
      running_ = false;
      return -1;
    }
    return 0;
  }

  // Cuts a running provisioning short and joins its threads. On the provisioning thread
  // itself (a status callback that ends the session) it only asks for the stop.
  void stop_and_join() {
    {
      std::lock_guard<std::mutex> timer_lock(timer_mu_);
      stop_ = true;
    }
    timer_cv_.notify_all();
    // The ADB host's stop wakes every wait of the provisioning (also a handshake waiting
    // for the user's decision); a start that comes after it sees the stop flag.
    if (running_.load()) if_adb_kill_server();
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
    join_locked();
  }

  bool running() const { return running_.load(); }

 private:
  bool stopping() {
    std::lock_guard<std::mutex> lock(timer_mu_);
    return stop_;
  }

  // Starts the ADB host on the accessory's ADB interface unless a stop came first; a stop
  // that came during the start stops it again.
  int start_adb() {
    if (stopping()) return -1;
    int ret = if_usb_accessory_adb_open();
    if (ret == 1) ret = if_adb_start_server();
    if (ret == 0 && stopping()) {
      if_adb_kill_server();
      ret = -1;
    }
    return ret;
  }

  void stop_adb() {
    if_adb_kill_server();
    shell_threads().join_all();
    if_usb_accessory_adb_close();
  }

  void adb_main() {
    KL_MSG_LOG_I("adb_thread before adb_thread_running =%d! \n", 0);
    KL_MSG_LOG_I("adb_thread after adb_thread_running =%d! \n", 1);
    LinkSession& s = session();
    int ret = start_adb();
    if (ret != 0) {
      KL_MSG_LOG_E("adb start server error!ret = %d\n", ret);
    } else {
      ret =
          s.capture_mode_.load() == 1 ? kl_prepare_for_kslink_adb_copy() : kl_prepare_for_kslink();
      if (ret != 0) KL_MSG_LOG_E("kl_prepare_for_kslink failed! \n");
    }
    stop_adb();
    finish_timer();

    int status = KSLINK_MIRROR_STATUS_DISABLE;
    if (ret != 0 || timed_out_.load() || stopping()) {
      KL_MSG_LOG_E("ADB process failed! \n");
    } else {
      s.video.thread_start();
      const int sent = kl_send_screen_req(kScreenReqMirror);
      if (sent != 0) {
        KL_MSG_LOG_E("send play req fail: ret = %d\n", sent);
      } else {
        KL_MSG_LOG_I("send play req OK \n");
        status = KSLINK_MIRROR_STATUS_ENABLE;
      }
    }
    s.mirror_status = status;
    if (!timed_out_.load() && !stopping()) report_status(status, 0);
    if (status == KSLINK_MIRROR_STATUS_ENABLE) {
      KL_MSG_LOG_I("mirror mode enabled! \n");
      if (cfg("global_cfg", "default_mirror_mode", "1", 2) == "1") {
        KL_MSG_LOG_I("kl_send_playstatus_req! \n");
        if (const int r = kl_send_playstatus_req(1); r != 0) {
          KL_MSG_LOG_E("send play req fail: ret = %d\n", r);
        }
      }
      watch_first_frame();
    }
    KL_MSG_LOG_I("adb_thread ending adb_thread_running =%d! \n", 1);
    running_ = false;
    KL_MSG_LOG_I("adb_thread endedadb_thread_running =%d! \n", 0);
  }

  // The capture-screen time-out: no frame within the limit starts the capture server the
  // app's status named, over ADB again.
  void watch_first_frame() {
    LinkSession& s = session();
    const uint64_t before = s.video.buffers.frames_written();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(prepare_timings().capture_screen_timeout_ms);
    while (s.video.buffers.frames_written() == before) {
      if (stopping() || s.running.load() == 0) return;
      if (std::chrono::steady_clock::now() >= deadline) break;
      s.video.buffers.wait_written(before + 1, kFramePollMs);
    }
    if (s.video.buffers.frames_written() != before) return;
    const int index = state().capture_server_index.load();
    const std::string path = phone_path(kServerNames[index >= 0 && index <= 4 ? index : 0]);
    KL_MSG_LOG_W("capture screen timeout, start %s\n", path.c_str());
    if (start_adb() == 0) {
      if (kl_aoa_start_ooomserver(path.c_str()) != 0) KL_MSG_LOG_E("start ooomserver failed\n");
    }
    stop_adb();
  }

  void finish_timer() {
    {
      std::lock_guard<std::mutex> lock(timer_mu_);
      done_ = true;
    }
    timer_cv_.notify_all();
  }

  void timer_main() {
    std::unique_lock<std::mutex> lock(timer_mu_);
    const auto limit = std::chrono::milliseconds(prepare_timings().adb_limit_ms.load());
    if (timer_cv_.wait_for(lock, limit, [this] { return done_ || stop_; })) return;
    timed_out_ = true;
    lock.unlock();
    KL_MSG_LOG_E("KSLINK_MIRROR_STATUS_DISABLE222222222\n");
    session().mirror_status = KSLINK_MIRROR_STATUS_DISABLE;
    report_status(KSLINK_MIRROR_STATUS_DISABLE, 0);
  }

  void join_locked() {
    if (thread_.joinable()) thread_.join();
    if (timer_.joinable()) timer_.join();
  }

  std::mutex mu_;  // guards thread_ and timer_ (their start and join)
  std::thread thread_, timer_;
  std::atomic<bool> running_{false};
  std::atomic<bool> timed_out_{false};
  std::mutex timer_mu_;  // guards done_ and stop_
  std::condition_variable timer_cv_;
  bool done_ = false;
  bool stop_ = false;
};

// Never destroyed: the session's own end (its destructor too) stops and joins it.
AdbWorker& worker() {
  static AdbWorker* w = new AdbWorker;
  return *w;
}

}  // namespace
}  // namespace kslink::prep

int kl_start_adb_thread(void) { return kslink::prep::worker().start(); }
void kl_stop_adb_thread(void) { kslink::prep::worker().stop_and_join(); }
int kl_adb_thread_running(void) { return kslink::prep::worker().running() ? 1 : 0; }
