// Every phone key the simulated phone saw (Home, Back, Menu), from either input path.
#pragma once

#include <chrono>

#include "phonesim/record_log.h"

namespace phonesim {

struct PhoneKey {
  enum class Source { kHid, kEventMessage };
  enum class Key { kHome, kBack, kMenu };
  Source source;
  Key key;
  bool pressed;                              // false: released
  std::chrono::steady_clock::time_point at;  // when the phone decoded it
};

using KeyLog = RecordLog<PhoneKey>;

}  // namespace phonesim
