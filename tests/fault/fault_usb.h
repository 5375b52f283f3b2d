// A USB host for tests that wraps another one (the virtual bus or libusb) and fails its
// transfers by a seeded plan: each error the real host gives (I/O error, time-out, pipe,
// overflow), a short transfer, a delay, and the device's unplugging, after which it is
// gone from the device list and every call on it fails with "no device". The plan is a
// pure function of the seed, the endpoint (or control request) and the transfer's number
// on it, so the same seed makes the same faults on each endpoint's own sequence.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "usb/usb_host.h"

namespace faultusb {

enum class Fault { kNone, kIo, kTimeout, kPipe, kOverflow, kShort, kDelay, kUnplug, kCount };
const char* fault_name(Fault f);

struct FaultPlan {
  uint64_t seed = 1;
  int per_mille = 40;          // chance of a fault on one transfer
  int max_delay_ms = 5;        // longest injected delay
  int unplug_after_min = 10;   // the device leaves at bulk IN transfer number
  int unplug_after_max = 200;  //   min..max (by the seed), 0 max: never
  int unplug_after_ms = 0;     // or this long after the first transfer (0: never)
};

// What was injected, for the message of a failing run.
struct FaultCounts {
  std::array<std::atomic<int>, static_cast<size_t>(Fault::kCount)> by_kind{};
  std::string text() const;
};

class FaultState;

class FaultContext : public usb::Context {
 public:
  FaultContext(std::shared_ptr<usb::Context> inner, FaultPlan plan);
  ~FaultContext() override;
  const char* backend_name() const override;
  int get_device_list(std::vector<std::shared_ptr<usb::Device>>& out) override;
  int hotplug_register(usb::HotplugCallback callback) override;
  void hotplug_deregister(int handle) override;

  const FaultCounts& counts() const;
  bool unplugged() const;

 private:
  std::shared_ptr<usb::Context> inner_;
  std::shared_ptr<FaultState> state_;
};

}  // namespace faultusb
