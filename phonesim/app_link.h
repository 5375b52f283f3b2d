// The companion app's end of the accessory bulk pair. Every message to the head unit goes
// out as one device transfer (header and payload together, no zero-length packet), and
// one mutex keeps messages from different threads whole. A message the head unit took only
// part of before the time-out leaves its stream out of step: the link then ends, and every
// send fails as if the device had gone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "phonesim/wire.h"
#include "usb/virtual_bus.h"

namespace phonesim {

class AppLink {
 public:
  // A send waits at most timeout_ms for the head unit to take the message.
  AppLink(std::shared_ptr<usb::VirtualDevice> device, unsigned timeout_ms)
      : device_(std::move(device)), timeout_ms_(timeout_ms) {}

  usb::VirtualDevice& device() { return *device_; }
  // Ended by a message cut short; every send then returns kErrorNoDevice.
  bool ended() const { return ended_.load(); }
  // Sends one message; returns kSuccess or the bus error (kErrorNoDevice once ended).
  int send(std::span<const uint8_t> message);
  // Sends a header block, a payload and `zeros` zero bytes (at most one block) as one
  // message, read by the bus straight from where they are.
  int send(const wire::Block& header, std::span<const uint8_t> payload, size_t zeros = 0);
  // Sends the parts in order as one message, read by the bus straight from where they are.
  int send_parts(std::span<const std::span<const uint8_t>> parts);

 private:
  const std::shared_ptr<usb::VirtualDevice> device_;
  const unsigned timeout_ms_;
  std::atomic<bool> ended_{false};  // set under send_mu_; read by the app's reader too
  std::mutex send_mu_;  // guards the accessory IN endpoint: one whole message at a time
};

}  // namespace phonesim
