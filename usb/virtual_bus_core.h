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

// When a transfer whose data moved at `now` is done: its bytes wait for the shared medium
// (busy until `busy_until`) and then occupy it for bytes / rate; its latency follows, beside
// whatever the medium carries next.
struct BusSlot {
  std::chrono::steady_clock::time_point medium_free;  // the medium's next free moment
  std::chrono::steady_clock::time_point done;         // the transfer completes
};
BusSlot schedule_transfer(std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::time_point busy_until, size_t bytes,
                          const TimingModel& timing);

class BusCore {
 public:
  explicit BusCore(uint8_t bus_number) : bus_number_(bus_number) {}

  uint8_t bus_number() const { return bus_number_; }
  size_t buffer_limit() const { return buffer_limit_.load(); }
  void set_buffer_limit(size_t bytes) { buffer_limit_.store(bytes); }
  uint64_t next_handle_id() { return next_handle_id_.fetch_add(1) + 1; }

  void set_timing(const TimingModel& timing);
  bool timing_enabled() const { return timing_enabled_.load(); }
  // Holds the calling host transfer until the timing model says it is done (see
  // schedule_transfer). Returns early once `abandon` says so (device gone, handle closed).
  void occupy(size_t bytes, const std::function<bool()>& abandon);
  // Wakes every transfer held by occupy() so that it re-checks its abandon condition.
  void wake_timing();

 private:
  const uint8_t bus_number_;
  std::atomic<size_t> buffer_limit_{kDefaultEndpointBuffer};
  std::atomic<uint64_t> next_handle_id_{0};

  std::atomic<bool> timing_enabled_{false};  // copy of timing_.enabled, read without the lock
  std::mutex timing_mu_;                     // guards timing_, busy_until_ and wake_delay_ns_
  std::condition_variable timing_cv_;
  TimingModel timing_;
  std::chrono::steady_clock::time_point busy_until_{};  // the shared medium is busy until then
  // How late a timed wait usually wakes on this machine (a running average).
  static constexpr int64_t kMaxWakeDelayNs = 200000;
  // The most a transfer yields in a loop before its end instead of sleeping.
  static constexpr int64_t kMaxSpinNs = 50000;
  int64_t wake_delay_ns_ = 50000;
};

}  // namespace usb::vbus
