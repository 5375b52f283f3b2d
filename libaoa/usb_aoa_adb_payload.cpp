/*
 * Reads the host's payload limit from the configuration at each call, with kMaxPayload as both
 * default and lower bound. A setting outside the range moves to the nearer bound, so 100 becomes
 * 4096.
 */
#include "libaoa/usb_aoa_adb_payload.h"

#include <algorithm>
#include <cstdlib>

#include "libaoa/usb_aoa_adb_log.h"
#include "libaoa/usb_aoa_adb_wire.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace adb {

size_t configured_max_payload() {
  char* conf = kslink_cfg_path();
  const int value = kslink_cfg_read_int("adb", "max_payload", static_cast<int>(kMaxPayload), conf);
  std::free(conf);
  const long bounded = std::clamp<long>(value, kMaxPayload, kMaxPayloadLimit);
  if (bounded != value) {
    XADB_WARN("max_payload %d is out of %u..%u: %ld used\n", value, kMaxPayload, kMaxPayloadLimit,
              bounded);
  }
  return static_cast<size_t>(bounded);
}

}  // namespace adb
