// The start-up's files and shared objects: the mirror folder, the folders the rest of the
// head unit expects, the version text in its mapping, and the speed program.
#pragma once

#include <string>

#include "platform/shared_memory.h"

namespace host {

constexpr const char* kMirrorFolder = "\\MarloLink\\UserData\\mirror";
constexpr const char* kVersionFile = "\\MarloLink\\applink\\config\\VERSION";
constexpr const char* kVersionMapping = "MAPPING_MARLOLINK_VERSION_INFO";
constexpr size_t kVersionMappingSize = 100;
constexpr const char* kVersionReadyEvent = "MarloLink_Version_Ready";
constexpr const char* kDefaultSpeedProgram = "\\ResidentFlash\\speed.exe";

// Removes the mirror folder with everything below it, then creates it, "\brevant" and
// "\brevant\UserData" (below KSLINK_ROOT). Failures are logged and ignored.
void prepare_folders();

// Publishes the version file's text in the mapping (100 bytes, zero-filled; a longer text
// is cut to 99 bytes, so that readers find its end) and sets "MarloLink_Version_Ready"
// either way. The mapping stays open in *mapping for the life of the process; it is left
// closed when the file is missing or empty.
void publish_version(platform::SharedMemory* mapping);

// Starts the speed program (path from [qivmain] speed_program, else the default, below
// KSLINK_ROOT) without waiting for it; a missing program is ignored. Its pid, or -1.
int start_speed_program();

}  // namespace host
