#include "usb/virtual_bus_core.h"

#include <algorithm>

namespace usb::vbus {

void BusCore::set_timing(const TimingModel& timing) {
  std::lock_guard lock(timing_mu_);
  timing_ = timing;
  timing_enabled_.store(timing.enabled);
}

void BusCore::occupy(size_t bytes, const std::function<bool()>& abandon) {
  using Clock = std::chrono::steady_clock;
  if (!timing_enabled_.load()) return;
  std::unique_lock lock(timing_mu_);
  if (!timing_.enabled) return;
  double seconds = timing_.latency_us * 1e-6;
  if (timing_.bytes_per_second > 0)
    seconds += static_cast<double>(bytes) / timing_.bytes_per_second;
  const auto duration = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(seconds, 0.0)));
  const auto start = std::max(Clock::now(), busy_until_);
  busy_until_ = start + duration;
  const auto end = busy_until_;
  timing_cv_.wait_until(lock, end, abandon);
}

void BusCore::wake_timing() {
  std::lock_guard lock(timing_mu_);
  timing_cv_.notify_all();
}

}  // namespace usb::vbus
