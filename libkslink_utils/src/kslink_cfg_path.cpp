// Where kslink.conf lives: beside the executable, or where KSLINK_CONF says.
#include "libkslink_utils/src/kslink_cfg_path.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libkslink_utils/src/kslink_util_cfg.h"
#include "libkslink_utils/src/kslink_util_report.h"

namespace {

// The folder of the running executable ("" for "/"); false when it cannot be told.
bool executable_dir(std::string& dir) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof exe) return false;
  const std::string path(exe, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  dir = path.substr(0, slash);
  return true;
}

std::string configuration_path() {
  const char* env = std::getenv("KSLINK_CONF");
  if (env != nullptr && env[0] != '\0') return env;
  std::string dir;
  if (!KSLINK_CFG_EXPECT(executable_dir(dir), "executable_dir(dir)")) return {};
  return kslink::utils::cfg_path_beside(dir);
}

}  // namespace

namespace kslink::utils {

std::string cfg_path_beside(std::string_view exe_dir) {
  std::string path(exe_dir);
  path +=
      exe_dir.find("applink") != std::string_view::npos ? "/kslink.conf" : "/applink/kslink.conf";
  return path;
}

}  // namespace kslink::utils

extern "C" char* kslink_cfg_path(void) {
  auto* out = static_cast<char*>(std::calloc(KSLINK_CFG_PATH_SIZE, 1));
  if (out == nullptr) return nullptr;
  try {
    const std::string path = configuration_path();
    // A cut path would name another file: an empty one makes every lookup give its default.
    const std::size_t len = path.size();
    if (KSLINK_CFG_EXPECT(len < KSLINK_CFG_PATH_SIZE, "len < KSLINK_CFG_PATH_SIZE"))
      std::memcpy(out, path.c_str(), len + 1);
  } catch (...) {
    out[0] = '\0';
  }
  return out;
}
