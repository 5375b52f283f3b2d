// The companion app's end of the accessory bulk pair. Every message to the head unit goes
// out as one device transfer (header and payload together, no zero-length packet), and
// one mutex keeps messages from different threads whole.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "usb/virtual_bus.h"

namespace phonesim {

// A send waits at most this long for room in the endpoint's queue.
constexpr unsigned kSendTimeoutMs = 10000;

class AppLink {
 public:
  explicit AppLink(std::shared_ptr<usb::VirtualDevice> device) : device_(std::move(device)) {}

  usb::VirtualDevice& device() { return *device_; }
  // Sends one message; returns kSuccess or the bus error.
  int send(std::span<const uint8_t> message);

 private:
  const std::shared_ptr<usb::VirtualDevice> device_;
  std::mutex send_mu_;  // guards the accessory IN endpoint: one whole message at a time
};

}  // namespace phonesim
