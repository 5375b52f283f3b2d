// The audio thread: runs if_aoa_audio_on(0) on the open accessory; stopped by stopping
// reception (which wakes its event loop) and joined.
#include "libkslink/ks_link_audio.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libkslink_utils/src/kslink_util_log.h"

#define KL_AUDIO_LOG_E(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_ERROR, "ks_link_audio", __VA_ARGS__)
#define KL_AUDIO_LOG_I(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_INFO, "ks_link_audio", __VA_ARGS__)

namespace {

// A stop that lands before the thread started reception finds nothing to stop; it is
// repeated at this pace until the thread ended.
constexpr auto kStopRetry = std::chrono::milliseconds(50);

class AudioThread {
 public:
  int set_callback(aoa_audio_cbk_t cb) {
    const int r = if_aoa_set_audio_callback(cb);
    if (r == 0) registered_.store(true);
    return r;
  }

  int start() {
    if (!registered_.load()) return -1;
    std::lock_guard lock(mu_);
    if (thread_.joinable()) {
      if (!done_) return 0;
      thread_.join();
    }
    done_ = false;
    try {
      thread_ = std::thread([this] {
        if_aoa_audio_on(0);
        std::lock_guard lock(mu_);
        done_ = true;
        done_cv_.notify_all();
      });
    } catch (...) {
      KL_AUDIO_LOG_E("audio thread not started\n");
      return -1;
    }
    KL_AUDIO_LOG_I("ThreadId = 0x%x\n", static_cast<unsigned>(thread_.native_handle()));
    return 0;
  }

  void exit() {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) return;
    while (!done_) {
      lock.unlock();
      if_aoa_audio_off();
      lock.lock();
      done_cv_.wait_for(lock, kStopRetry, [this] { return done_; });
    }
    thread_.join();
    KL_AUDIO_LOG_I("audio_play_thread exit!\n");
  }

  bool live() {
    std::lock_guard lock(mu_);
    return thread_.joinable();
  }

 private:
  std::atomic<bool> registered_{false};
  std::mutex mu_;  // guards thread_ and done_
  std::condition_variable done_cv_;
  std::thread thread_;
  bool done_ = true;  // the thread's body returned
};

// Never destroyed: it may be used until the process ends (the session's shutdown joins
// the thread; the accessory layer it calls has its own static life).
AudioThread& audio_thread() {
  static AudioThread* const t = new AudioThread;
  return *t;
}

}  // namespace

int kl_set_audio_callback(aoa_audio_cbk_t callback) {
  return audio_thread().set_callback(callback);
}

int audio_thread_start(void) {
  try {
    return audio_thread().start();
  } catch (...) {
    return -1;
  }
}

void audio_thread_exit(void) {
  try {
    audio_thread().exit();
  } catch (...) {
  }
}

bool audio_thread_live() { return audio_thread().live(); }
