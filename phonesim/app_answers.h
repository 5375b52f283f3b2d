// The companion app's answers to the head unit's requests (control messages with
// subtype 1), as configured: right, wrong value, wrong command or none.
#pragma once

#include <optional>

#include "phonesim/phone.h"
#include "phonesim/wire.h"

namespace phonesim {

// The answer block to send for `request`, or nullopt when the app sends none.
std::optional<wire::Block> answer_for(const wire::Block& request, Answer how,
                                      const PhoneConfig& config);

}  // namespace phonesim
