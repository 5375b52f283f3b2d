// The "sync:" service: STAT, LIST, SEND (DATA chunks up to 65536 bytes, DONE with the
// modification time, answered OKAY), RECV (answered with DATA chunks and DONE) and QUIT,
// on the phone's file system. An error is answered with FAIL and its text, and ends the
// service, as the phone's adbd does.
#pragma once

#include "phonesim/adbd_stream.h"
#include "phonesim/adbd_system.h"

namespace phonesim::adbd {

constexpr size_t kSyncMaxData = 65536;
constexpr size_t kSyncMaxPath = 1024;

void run_sync(AdbdSystem& system, Stream& stream);

}  // namespace phonesim::adbd
