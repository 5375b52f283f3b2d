// Single-instance lock on a lock file.
#include "host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace host {

// Holds an exclusive flock for as long as fd_ stays open; acquire() stores the descriptor only on
// success, and closing it here frees the lock. The file itself remains, so its existence says
// nothing about a running instance.
SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

SingleInstance::Result SingleInstance::acquire(const std::string& name, std::string* error) {
  const std::string runtime = platform::runtime_dir();
  if (runtime.empty()) {
    *error = "no runtime folder";
    return kFailed;
  }
  const std::string folder = runtime + "/locks";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = folder + ": " + std::strerror(errno);
    return kFailed;
  }
  const std::string path = folder + "/" + platform::sanitize_name(name);
  // O_CLOEXEC matters because the lock belongs to the open file: a program started by exec would
  // otherwise keep it held.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close() may change errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return kHeldByAnother;
    *error = path + ": " + std::strerror(e);
    return kFailed;
  }
  fd_ = fd;
  return kAcquired;
}

}  // namespace host
