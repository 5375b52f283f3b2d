// State of a virtual bus that outlives the bus object itself: devices and open handles keep
// it, so that they stay safe to use (and fail cleanly) after the bus was destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "usb/virtual_bus.h"

namespace usb::vbus {

class BusCore {
 public:
  explicit BusCore(uint8_t bus_number) : bus_number_(bus_number) {}

  uint8_t bus_number() const { return bus_number_; }
  const std::atomic<size_t>& queue_limit() const { return queue_limit_; }
  void set_queue_limit(size_t bytes) { queue_limit_.store(bytes); }
  uint64_t next_handle_id() { return next_handle_id_.fetch_add(1) + 1; }

  void set_timing(const TimingModel& timing);
  // Holds the calling host transfer for the time `bytes` take on the shared medium: the
  // transfer starts when the bus is free and keeps it busy for latency plus bytes / rate.
  // Returns early once `abandon` says so (device gone, handle closed).
  void occupy(size_t bytes, const std::function<bool()>& abandon);
  // Wakes every transfer held by occupy() so that it re-checks its abandon condition.
  void wake_timing();

 private:
  const uint8_t bus_number_;
  std::atomic<size_t> queue_limit_{size_t{1} << 20};
  std::atomic<uint64_t> next_handle_id_{0};

  std::atomic<bool> timing_enabled_{false};  // copy of timing_.enabled, read without the lock
  std::mutex timing_mu_;                     // guards timing_ and busy_until_
  std::condition_variable timing_cv_;
  TimingModel timing_;
  std::chrono::steady_clock::time_point busy_until_{};
};

}  // namespace usb::vbus
