// Where the head unit's notices and the phone app's messages go: the host's sink when one
// is set, else a default that logs each notice, records it for tests and frees app
// messages. The monitor's hooks likewise default to log lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "frontend/hu/hu_log.h"
#include "frontend/hu/hu_state.h"

namespace hu {
namespace {

class DefaultSink final : public HuHostSink {
 public:
  static constexpr size_t kMaxRecorded = 1000;  // the newest notices are kept

  void handle_hu_msg(int notice, int parameter) override {
    HU_LOG_I("notice %d, parameter %d\n", notice, parameter);
    std::lock_guard<std::mutex> lock(mu_);
    if (notices_.size() >= kMaxRecorded) notices_.erase(notices_.begin());
    notices_.emplace_back(notice, parameter);
    changed_.notify_all();
  }
  void* alloc_app_msg(int length) override {
    return std::malloc(length > 0 ? static_cast<size_t>(length) : 1);
  }
  int recv_app_msg(void* data, int length) override {
    HU_LOG_I("app message of %d bytes dropped: no host\n", length);
    std::free(data);
    return length > 0 ? 1 : 0;
  }

  std::vector<std::pair<int, int>> notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    notices_.clear();
  }
  bool wait(int notice, int parameter, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return std::any_of(notices_.begin(), notices_.end(), [&](const auto& n) {
        return n.first == notice && (parameter == -1 || n.second == parameter);
      });
    });
  }

 private:
  std::mutex mu_;  // guards notices_
  std::condition_variable changed_;
  std::vector<std::pair<int, int>> notices_;
};

DefaultSink& default_sink() {
  static DefaultSink* sink = new DefaultSink;  // outlives every thread that reports
  return *sink;
}

std::atomic<HuHostSink*> g_sink{nullptr};

std::mutex g_monitor_mutex;  // guards g_monitor
HuMonitorHooks g_monitor;

HuHostSink& sink() {
  HuHostSink* s = g_sink.load();
  return s != nullptr ? *s : default_sink();
}

}  // namespace

void report_notice(int notice, int parameter) { sink().handle_hu_msg(notice, parameter); }

std::vector<std::pair<int, int>> hu_recorded_notices() { return default_sink().notices(); }
void hu_clear_recorded_notices() { default_sink().clear(); }
bool hu_wait_notice(int notice, int parameter, int timeout_ms) {
  return default_sink().wait(notice, parameter, timeout_ms);
}

HuMonitorHooks monitor_hooks() {
  std::lock_guard<std::mutex> lock(g_monitor_mutex);
  return g_monitor;
}

void* sink_alloc_app_msg(int length) { return sink().alloc_app_msg(length); }
int sink_recv_app_msg(void* data, int length) { return sink().recv_app_msg(data, length); }

}  // namespace hu

void hu_set_host_sink(HuHostSink* sink) { hu::g_sink = sink; }

void hu_set_monitor_hooks(const HuMonitorHooks& hooks) {
  std::lock_guard<std::mutex> lock(hu::g_monitor_mutex);
  hu::g_monitor = hooks;
}
