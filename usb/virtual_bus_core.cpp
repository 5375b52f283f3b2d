#include "usb/virtual_bus_core.h"

#include <sys/prctl.h>

#include <algorithm>
#include <thread>

namespace usb::vbus {

namespace {

using Clock = std::chrono::steady_clock;

// Lets the calling thread's timed waits end on time: Linux otherwise adds up to 50 us of
// timer slack to each, which is a third of a 512-byte transfer. Restored when it ends.
class PreciseWakeups {
 public:
  PreciseWakeups() : old_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    if (old_ > 1) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  }
  ~PreciseWakeups() {
    if (old_ > 1) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(old_), 0, 0, 0);
  }
  PreciseWakeups(const PreciseWakeups&) = delete;
  PreciseWakeups& operator=(const PreciseWakeups&) = delete;

 private:
  const int old_;
};

Clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(seconds, 0.0)));
}

}  // namespace

BusSlot schedule_transfer(Clock::time_point now, Clock::time_point busy_until, size_t bytes,
                          const TimingModel& timing) {
  const double wire =
      timing.bytes_per_second > 0 ? static_cast<double>(bytes) / timing.bytes_per_second : 0.0;
  const Clock::time_point medium_free = std::max(now, busy_until) + to_duration(wire);
  return {medium_free, medium_free + std::chrono::microseconds(timing.latency_us)};
}

void BusCore::set_timing(const TimingModel& timing) {
  std::lock_guard lock(timing_mu_);
  timing_ = timing;
  timing_enabled_.store(timing.enabled);
}

void BusCore::occupy(size_t bytes, const std::function<bool()>& abandon) {
  if (!timing_enabled_.load()) return;
  std::unique_lock lock(timing_mu_);
  if (!timing_.enabled) return;
  const auto now = Clock::now();
  const BusSlot slot = schedule_transfer(now, busy_until_, bytes, timing_);
  busy_until_ = slot.medium_free;

  // Sleeps (the lock is free meanwhile) until the usual wake-up delay before the end, then
  // yields for the rest, so that a transfer ends on time without spinning for long. The
  // estimate decays whenever the sleep is skipped, so that a stretch of late wake-ups
  // cannot leave short transfers spinning for good.
  const auto wake_at = slot.done - std::chrono::nanoseconds(std::min(wake_delay_ns_, kMaxSpinNs));
  if (wake_at > now) {
    const PreciseWakeups precise;
    if (timing_cv_.wait_until(lock, wake_at, abandon)) return;
    const auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wake_at);
    const int64_t seen = std::clamp<int64_t>(late.count(), 0, kMaxWakeDelayNs);
    wake_delay_ns_ = (wake_delay_ns_ * 7 + seen) / 8;
  } else {
    wake_delay_ns_ = wake_delay_ns_ * 7 / 8;
  }
  lock.unlock();
  while (Clock::now() < slot.done && !abandon()) std::this_thread::yield();
}

void BusCore::wake_timing() {
  std::lock_guard lock(timing_mu_);
  timing_cv_.notify_all();
}

}  // namespace usb::vbus
