// The carrier under one adbd connection: a TCP socket or the phone's USB ADB interface.
// The connection above never knows which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "usb/virtual_bus.h"

namespace phonesim::adbd {

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at most buffer.size() bytes: the count, 0 when nothing came within a poll
  // period (so that the caller can look at its stop flag), or -1 when the peer is gone.
  virtual int read(std::span<uint8_t> buffer) = 0;
  // Writes one message (header, then payload) whole: true, or false when the peer is gone
  // or close() was called.
  virtual bool write(std::span<const uint8_t> header, std::span<const uint8_t> payload) = 0;
  // Ends the carrier: wakes a read or write in progress; later calls fail.
  virtual void close() = 0;
  // How many bytes a read should ask for when `needed` more bytes make up the message
  // under way (USB reads whole packets).
  virtual size_t read_size(size_t needed) const { return needed; }
  virtual const char* name() const = 0;
};

// Takes ownership of a connected socket.
std::unique_ptr<Transport> make_tcp_transport(int fd);
// The ADB bulk pair of a device on the virtual bus: reads the OUT endpoint, writes the IN
// endpoint, one device transfer for a header and one for its payload.
std::unique_ptr<Transport> make_usb_transport(std::shared_ptr<usb::VirtualDevice> device,
                                              uint8_t in_endpoint, uint8_t out_endpoint,
                                              size_t max_packet);

}  // namespace phonesim::adbd
