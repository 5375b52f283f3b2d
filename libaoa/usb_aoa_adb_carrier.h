// The byte carriers under the ADB transport: bulk transfers on the phone's USB ADB
// interface, or a TCP connection to a phone's network adbd. The transport above never
// knows which one it talks to.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "usb/usb_host.h"

namespace adb {

struct CarrierTiming {
  unsigned attempt_timeout_ms = 1000;  // one bulk transfer or one socket wait
  int attempts = 5;                    // counted time-outs before a call gives up with -2
};

// Results of read and write: the bytes moved (> 0), 0 once woken (the server stops),
// kGone (-1) for an error or a vanished peer, kTimedOut (-2) after the counted time-outs.
class Carrier {
 public:
  static constexpr int kGone = -1;
  static constexpr int kTimedOut = -2;
  virtual ~Carrier() = default;
  // `attempts` overrides the configured count of time-outs (0: configured).
  virtual int read(std::span<uint8_t> buffer, int attempts = 0) = 0;
  // Moves all of data or fails.
  virtual int write(std::span<const uint8_t> data) = 0;
  // One message: on USB the header and the payload are two transfers; a stream carrier
  // may send them together. 0, or what the failed write returned.
  virtual int write_message(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
    int r = write(header);
    if (r != static_cast<int>(header.size())) return r < 0 ? r : -1;
    if (payload.empty()) return 0;
    r = write(payload);
    return r == static_cast<int>(payload.size()) ? 0 : (r < 0 ? r : -1);
  }
  // Makes every blocked and later call return 0 at once (or within one attempt on USB).
  virtual void wake() = 0;
  // Reads should ask for a multiple of this many bytes (USB: the IN endpoint's max packet
  // size, so a read never ends inside a packet); 0 when any size will do.
  virtual size_t read_granule() const { return 0; }
};

struct UsbEndpoints {
  uint8_t in = 0, out = 0;
  int in_max_packet = 512, out_max_packet = 512;
};

std::unique_ptr<Carrier> make_usb_carrier(std::shared_ptr<usb::DeviceHandle> handle,
                                          UsbEndpoints endpoints, CarrierTiming timing);

// Connects to "HOST:PORT" within one attempt time-out per address tried. On failure
// returns null and a short reason in *error.
std::unique_ptr<Carrier> make_tcp_carrier(const std::string& host_port, CarrierTiming timing,
                                          std::string* error);

}  // namespace adb
