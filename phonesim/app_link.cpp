#include "phonesim/app_link.h"

#include <algorithm>

#include "phonesim/phone.h"

namespace phonesim {

namespace {
constexpr wire::Block kZeros{};
}

int AppLink::send_parts(std::span<const std::span<const uint8_t>> parts) {
  std::lock_guard lock(send_mu_);
  int sent = 0;
  return device_->send(kAccessoryEndpointIn, parts, kSendTimeoutMs, false, &sent);
}

int AppLink::send(std::span<const uint8_t> message) {
  const std::span<const uint8_t> parts[] = {message};
  return send_parts(parts);
}

int AppLink::send(const wire::Block& header, std::span<const uint8_t> payload, size_t zeros) {
  const std::span<const uint8_t> parts[] = {
      header, payload, std::span(kZeros).first(std::min(zeros, kZeros.size()))};
  return send_parts(parts);
}

}  // namespace phonesim
