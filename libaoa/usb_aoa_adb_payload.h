// The ADB host's largest payload: 4096 as the head unit always had, or more for speed on
// phones that offer it ([adb] max_payload, at most 1 MiB).
#pragma once

#include <cstddef>

namespace adb {

// [adb] max_payload of the configuration, bounded to 4096..1048576 (a value out of range
// is logged and bounded).
size_t configured_max_payload();

}  // namespace adb
