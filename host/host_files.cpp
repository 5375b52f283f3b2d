// Folders, version mapping and the speed program of the start-up.
#include "host/host_files.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "frontend/hu/hu_state.h"
#include "host/host_log.h"
#include "platform/named_event.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Reads at most limit bytes of the file; false when it cannot be opened.
bool read_head(const std::string& path, size_t limit, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(limit, '\0');
  in.read(out->data(), static_cast<std::streamsize>(limit));
  out->resize(static_cast<size_t>(in.gcount()));
  return true;
}

}  // namespace

void prepare_folders() {
  const fs::path mirror = platform::fixed_path(kMirrorFolder);
  std::error_code ec;
  fs::remove_all(mirror, ec);
  if (ec) HOST_WARNING("%s not removed: %s\n", mirror.c_str(), ec.message().c_str());
  for (const char* folder : {kMirrorFolder, "\\brevant", "\\brevant\\UserData"}) {
    const fs::path path = platform::fixed_path(folder);
    fs::create_directories(path, ec);
    if (ec) HOST_WARNING("%s not created: %s\n", path.c_str(), ec.message().c_str());
  }
}

void publish_version(platform::SharedMemory* mapping) {
  const std::string path = platform::fixed_path(kVersionFile);
  std::string text;
  // One byte more than fits tells a text that was cut.
  if (!read_head(path, kVersionMappingSize, &text)) {
    HOST_INFO("no version file %s\n", path.c_str());
  } else if (text.empty()) {
    HOST_INFO("the version file %s is empty\n", path.c_str());
  } else {
    // The text ends at its first zero byte, and leaves room for one at the end.
    text.resize(std::min({text.size(), std::strlen(text.c_str()), kVersionMappingSize - 1}));
    if (mapping->open(kVersionMapping, kVersionMappingSize) == platform::SharedMemory::kFailed) {
      HOST_ERROR("the version mapping %s cannot be made\n", kVersionMapping);
    } else {
      std::memset(mapping->data(), 0, kVersionMappingSize);
      std::memcpy(mapping->data(), text.data(), text.size());
      HOST_INFO("version \"%s\" published\n", text.c_str());
    }
  }
  if (!platform::signal_named_event(kVersionReadyEvent)) {
    HOST_ERROR("%s not set\n", kVersionReadyEvent);
  }
}

int start_speed_program() {
  const std::string configured =
      hu::cfg_string("qivmain", "speed_program", kDefaultSpeedProgram, 255);
  if (configured.empty()) return -1;
  const std::string path = platform::fixed_path(configured);
  if (::access(path.c_str(), X_OK) != 0) {
    HOST_INFO("no speed program %s: not started\n", path.c_str());
    return -1;
  }
  const int pid = platform::start_process(path);
  if (pid < 0) HOST_WARNING("the speed program %s did not start\n", path.c_str());
  return pid;
}

}  // namespace host
