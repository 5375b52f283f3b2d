/*
 * Both send overloads reduce to send_parts, which makes one device transfer under the send mutex.
 */
#include "phonesim/app_link.h"

#include <algorithm>

#include "phonesim/phone.h"

namespace phonesim {

namespace {
constexpr wire::Block kZeros{};
}

int AppLink::send_parts(std::span<const std::span<const uint8_t>> parts) {
  std::lock_guard lock(send_mu_);
  if (ended_) return usb::kErrorNoDevice;
  int sent = 0;
  const int rc = device_->send(kAccessoryEndpointIn, parts, timeout_ms_, false, &sent);
  // A time-out with nothing taken leaves the stream in step, so it is returned as it is and the
  // link stays usable.
  if (rc == usb::kErrorTimeout && sent > 0) {
    // The head unit would read the next message as the rest of this one.
    ended_ = true;
    return usb::kErrorNoDevice;
  }
  return rc;
}

int AppLink::send(std::span<const uint8_t> message) {
  const std::span<const uint8_t> parts[] = {message};
  return send_parts(parts);
}

int AppLink::send(const wire::Block& header, std::span<const uint8_t> payload, size_t zeros) {
  // A larger zero count is cut to one block without an error.
  const std::span<const uint8_t> parts[] = {
      header, payload, std::span(kZeros).first(std::min(zeros, kZeros.size()))};
  return send_parts(parts);
}

}  // namespace phonesim
