#include "phonesim/app_link.h"

#include "phonesim/phone.h"

namespace phonesim {

int AppLink::send(std::span<const uint8_t> message) {
  std::lock_guard lock(send_mu_);
  int sent = 0;
  return device_->send(kAccessoryEndpointIn, message, kSendTimeoutMs, false, &sent);
}

}  // namespace phonesim
