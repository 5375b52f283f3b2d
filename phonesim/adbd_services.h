// The services a host may open on the phone's adbd: "shell:COMMAND" (and "shell:" for
// an empty command), "exec:COMMAND" (the same without a terminal; the stream's data is
// the command's input) and "sync:".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "phonesim/adbd_stream.h"
#include "phonesim/adbd_system.h"

namespace phonesim::adbd {

bool is_known_service(std::string_view service);
// Runs the service on the stream until it ends, then closes the stream. owner: the
// connection, whose end kills the processes the service started.
void run_service(AdbdSystem& system, Stream& stream, const std::string& service, uint64_t owner);

}  // namespace phonesim::adbd
