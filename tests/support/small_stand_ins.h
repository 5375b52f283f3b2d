// The head unit's stand-in files for phone preparation at test sizes (a small app and
// small helpers): quick to write and to push, the same names and settings.
#pragma once

#include "phonesim/standin_files.h"

namespace kslink::test {

inline phonesim::StandInOptions small_stand_ins() {
  phonesim::StandInOptions so;
  so.app_size = 96 * 1024;
  so.tool_size = 2048;
  so.server_size = 8192;
  so.monitor_size = 4096;
  so.dex_size = 2048;
  return so;
}

}  // namespace kslink::test
