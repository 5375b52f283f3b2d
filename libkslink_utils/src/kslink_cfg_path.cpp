// Where kslink.conf lives: beside the executable, or where KSLINK_CONF says.
#include "libkslink_utils/src/kslink_cfg_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Says once per named path why a file that KSLINK_CONF names cannot be read: every
// setting then takes its default, which nothing else would tell the user.
void check_named_file(const std::string& path) {
  const char* problem = nullptr;
  std::string reason;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      problem = "does not exist";
    } else {
      reason = std::string("cannot be read (") + std::strerror(error) + ")";
      problem = reason.c_str();
    }
  } else {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) problem = "is a folder";
    ::close(fd);
  }
  if (problem != nullptr && kslink::utils::first_report("KSLINK_CONF:" + path)) {
    std::fprintf(stderr,
                 "kslink: KSLINK_CONF names %s, which %s; every setting takes its default\n",
                 path.c_str(), problem);
  }
}

// The path of the configuration file; `named` tells whether KSLINK_CONF gave it.
std::string configuration_path(bool& named) {
  const char* env = std::getenv("KSLINK_CONF");
  named = env != nullptr && env[0] != '\0';
  if (named) return env;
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
    bool named = false;
    const std::string path = configuration_path(named);
    // A cut path would name another file: an empty one makes every lookup give its default.
    const std::size_t len = path.size();
    if (len < KSLINK_CFG_PATH_SIZE) {
      std::memcpy(out, path.c_str(), len + 1);
      if (named) check_named_file(path);
    } else if (kslink::utils::first_report("too long:" + path)) {
      kslink::utils::report_failed_condition("len < KSLINK_CFG_PATH_SIZE", __FILE__, __LINE__);
      std::fprintf(stderr,
                   "kslink: the configuration file's path is %zu characters long, more than %d; "
                   "every setting takes its default\n",
                   len, KSLINK_CFG_PATH_SIZE - 1);
    }
  } catch (...) {
    out[0] = '\0';
  }
  return out;
}
