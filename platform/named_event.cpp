// Named events as FIFOs in the private runtime folder (see named_event.h).
#include "platform/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_log.h"
#include "platform/poll_wait.h"
#include "platform/shared_name.h"

namespace platform {
namespace {

// <runtime dir>/events, made 0700 when missing; "" (logged) when it cannot be used.
std::string events_dir() {
  const std::string runtime = runtime_dir();
  if (runtime.empty()) return std::string();
  std::string dir = runtime + "/events";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    PLATFORM_ERROR("events folder %s: mkdir failed: %s\n", dir.c_str(), std::strerror(errno));
    return std::string();
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    PLATFORM_ERROR("events folder %s refused: not a folder of this user\n", dir.c_str());
    return std::string();
  }
  return dir;
}

}  // namespace

std::string named_event_path(std::string_view name) {
  const std::string runtime = runtime_dir();
  return runtime.empty() ? std::string() : runtime + "/events/" + sanitize_name(name);
}

NamedEvent::~NamedEvent() { close(); }

bool NamedEvent::open(std::string_view name) {
  close();
  const std::string dir = events_dir();
  if (dir.empty()) return false;
  const std::string path = dir + "/" + sanitize_name(name);
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    PLATFORM_ERROR("event %s: mkfifo failed: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // Whatever exists under the name must be our own FIFO: a regular file or a link planted
  // there would otherwise be written to (O_NOFOLLOW refuses the link, fstat the rest).
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    PLATFORM_ERROR("event %s: open failed: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  const char* why = nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    why = "is not a FIFO";
  } else {
    why = untrusted_reason(fd);
  }
  if (why != nullptr) {
    PLATFORM_ERROR("event %s refused: it %s\n", path.c_str(), why);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void NamedEvent::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool NamedEvent::set() {
  if (fd_ < 0) return false;
  const char one = 1;
  for (;;) {
    if (::write(fd_, &one, 1) == 1) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;  // the pipe is full: signalled already
    PLATFORM_ERROR("event set failed: %s\n", std::strerror(errno));
    return false;
  }
}

bool NamedEvent::try_consume() {
  if (fd_ < 0) return false;
  bool consumed = false;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      consumed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return consumed;  // EAGAIN: drained (another holder may have taken the signal first)
  }
}

bool NamedEvent::wait(int timeout_ms) {
  if (fd_ < 0) return false;
  // Another process holding the event may drain it between poll and read: then wait on.
  const int taken = wait_readable(fd_, timeout_ms, [this] { return try_consume(); });
  if (taken < 0) PLATFORM_ERROR("event wait: poll failed: %s\n", std::strerror(errno));
  return taken > 0;
}

bool signal_named_event(std::string_view name) {
  NamedEvent event;
  return event.open(name) && event.set();
}

}  // namespace platform
