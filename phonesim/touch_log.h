// Every touch the simulated phone saw, from either input path, in arrival order. The
// companion app draws the newest ones into its test picture; tests read them all.
#pragma once

#include <chrono>

#include "phonesim/record_log.h"

namespace phonesim {

struct PhoneTouch {
  enum class Source { kHid, kEventMessage };
  enum class Kind { kDown, kMove, kUp };
  Source source;
  Kind kind;
  int finger;                                // 0..9 (HID contact id - 1, or the record's finger id)
  int x, y;                                  // phone screen coordinates as received
  std::chrono::steady_clock::time_point at;  // when the phone decoded it
};

using TouchLog = RecordLog<PhoneTouch>;

}  // namespace phonesim
