// The byte carriers under the ADB transport: bulk transfers on the phone's USB ADB
// interface, or a TCP connection to a phone's network adbd. The transport above never
// knows which one it talks to.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "usb/usb_host.h"

namespace adb {

using CarrierClock = std::chrono::steady_clock;
constexpr CarrierClock::time_point kNoDeadline = CarrierClock::time_point::max();

struct CarrierTiming {
  unsigned attempt_timeout_ms = 1000;  // one bulk transfer or one socket wait
  int attempts = 5;                    // counted time-outs before a call gives up with -2
  // Connecting ends at this moment, whatever attempts are left.
  CarrierClock::time_point deadline = kNoDeadline;
};

// The time-out of one attempt: the attempt's own, cut to what is left until `until`
// (0 when it has passed).
inline unsigned attempt_ms(unsigned attempt_timeout_ms, CarrierClock::time_point until) {
  if (until == kNoDeadline) return attempt_timeout_ms;
  auto now = CarrierClock::now();
  if (now >= until) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return left < attempt_timeout_ms ? static_cast<unsigned>(left) : attempt_timeout_ms;
}

// Results of read and write: the bytes moved (> 0), 0 once woken (the server stops),
// kGone (-1) for an error or a vanished peer, kTimedOut (-2) after the counted time-outs.
class Carrier {
 public:
  static constexpr int kGone = -1;
  static constexpr int kTimedOut = -2;
  virtual ~Carrier() = default;
  // `attempts` overrides the configured count of time-outs (0: configured); the read
  // also ends with kTimedOut at `until`.
  virtual int read(std::span<uint8_t> buffer, int attempts = 0,
                   CarrierClock::time_point until = kNoDeadline) = 0;
  // Moves all of data or fails; ends with kTimedOut at `until`.
  virtual int write(std::span<const uint8_t> data,
                    CarrierClock::time_point until = kNoDeadline) = 0;
  // One message: on USB the header and the payload are two transfers; a stream carrier
  // may send them together. 0, or what the failed write returned.
  virtual int write_message(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                            CarrierClock::time_point until = kNoDeadline) {
    int r = write(header, until);
    if (r != static_cast<int>(header.size())) return r < 0 ? r : -1;
    if (payload.empty()) return 0;
    r = write(payload, until);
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
