// What every fuzz target shares: logging of every level into /dev/null (so that the
// formatting of what came from outside runs too), a private folder, and no configuration
// file unless the target writes one.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libkslink_utils/src/kslink_util_log.h"

namespace fuzzenv {

// A folder of this process's own, removed at exit. The name is never destroyed, so that
// the exit handler can still use it.
inline const std::string& private_dir() {
  static const std::string* const dir = [] {
    auto* path = new std::string(
        (std::filesystem::temp_directory_path() / ("kslink_fuzz_" + std::to_string(::getpid())))
            .string());
    std::filesystem::create_directories(*path);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return path;
  }();
  return *dir;
}

// Logging on, the environment pointed into the private folder. Idempotent.
inline void init() {
  static const bool done = [] {
    const std::string& dir = private_dir();
    ::setenv("KSLINK_CONF", (dir + "/kslink.conf").c_str(), 1);
    ::setenv("KSLINK_ROOT", (dir + "/root").c_str(), 1);
    ::setenv("KSLINK_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("KSLINK_STATE_DIR", (dir + "/state").c_str(), 1);
    ::setenv("KSLINK_NAMESPACE", ("kslink_fuzz_" + std::to_string(::getpid())).c_str(), 1);
    ::unsetenv("KSLINK_DEBUG");
    kslink_log_init("/dev/null", 255);
    return true;
  }();
  (void)done;
}

}  // namespace fuzzenv
