// The companion app's end of the accessory bulk pair. Every message to the head unit goes
// out as one device transfer (header and payload together, no zero-length packet), and
// one mutex keeps messages from different threads whole.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "phonesim/wire.h"
#include "usb/virtual_bus.h"

namespace phonesim {

// A send waits at most this long for the head unit to take the message.
constexpr unsigned kSendTimeoutMs = 10000;

class AppLink {
 public:
  explicit AppLink(std::shared_ptr<usb::VirtualDevice> device) : device_(std::move(device)) {}

  usb::VirtualDevice& device() { return *device_; }
  // Sends one message; returns kSuccess or the bus error.
  int send(std::span<const uint8_t> message);
  // Sends a header block, a payload and `zeros` zero bytes (at most one block) as one
  // message, read by the bus straight from where they are.
  int send(const wire::Block& header, std::span<const uint8_t> payload, size_t zeros = 0);
  // Sends the parts in order as one message, read by the bus straight from where they are.
  int send_parts(std::span<const std::span<const uint8_t>> parts);

 private:
  const std::shared_ptr<usb::VirtualDevice> device_;
  std::mutex send_mu_;  // guards the accessory IN endpoint: one whole message at a time
};

}  // namespace phonesim
