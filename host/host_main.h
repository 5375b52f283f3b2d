// QivMain: the head unit's process. Start-up in a fixed order (single instance, folders,
// version, speed program, host services, "MarloLink_Initialize_Success", the upgrade
// channel), then the main loop until SIGTERM, SIGINT, the upgrade channel's request to
// leave or the end of --seconds; then everything ends in order.
#pragma once

#include "host/host_options.h"

namespace host {

enum ExitCode {
  kExitOk = 0,
  kExitStartFailed = 1,
  kExitUsage = 2,
  kExitOtherInstance = 255,  // the start-up's -1
};

// Runs the process; SIGTERM, SIGINT and SIGHUP must be blocked in every thread already
// (main() blocks them before any thread starts). Returns the exit status.
int run_qivmain(const Options& options);

}  // namespace host
