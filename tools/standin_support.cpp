/*
 * Output, logging and signal plumbing for small console programs. Formatted lines pass through one
 * helper that issues a single write() per line. Signals are blocked and read from a descriptor, so
 * wait() can poll them together with a platform event. Construct Signals before any thread starts,
 * since threads inherit the mask.
 */
#include "tools/standin_support.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "libkslink_utils/src/kslink_util_log.h"
#include "platform/poll_wait.h"

namespace standin {

namespace {

void write_line(const char* tag, const char* format, va_list args) {
  char text[512];
  // Text beyond 511 characters is cut here; the tag and newline are added afterwards, so even a
  // cut line ends properly.
  std::vsnprintf(text, sizeof text, format, args);
  const std::string line = (tag != nullptr ? std::string(tag) + ": " : std::string()) + text + "\n";
  ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

void say(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_line(tag, format, args);
  va_end(args);
}

void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_line(nullptr, format, args);
  va_end(args);
}

void init_logging() {
  kslink_log_init("/dev/stderr", KSLINK_LOG_LEVEL_ERROR | KSLINK_LOG_LEVEL_WARNING);
}

bool runtime_dir_usable() {
  const std::string problem = platform::runtime_dir_problem();
  if (problem.empty()) return true;
  print("error: %s", problem.c_str());
  return false;
}

Signals::Signals(std::initializer_list<int> signals) {
  sigemptyset(&set_);
  for (int s : signals) sigaddset(&set_, s);
  // Without blocking, a signal's default action would still run instead of it queuing for the
  // descriptor.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
}

Signals::~Signals() {
  if (fd_ >= 0) ::close(fd_);
}

int Signals::take() {
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

int Signals::wait(platform::Event* also) {
  if (fd_ < 0) return SIGTERM;  // no way to hear a signal: behave as if asked to stop
  for (;;) {
    // Without an event the count is 1 and the second revents stays 0, so `also` is never
    // dereferenced below.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {also != nullptr ? also->fd() : -1, POLLIN, 0}};
    if (platform::poll_retry(fds, also != nullptr ? 2 : 1, -1) < 0) {
      return SIGTERM;  // nothing left to wait with: behave as if asked to stop
    }
    if ((fds[0].revents & POLLIN) != 0) {
      if (const int signal = take(); signal != 0) return signal;
    }
    // A signal wins when both are ready; if another thread consumed the event first, the loop
    // waits again.
    if ((fds[1].revents & POLLIN) != 0 && also->try_consume()) return 0;
  }
}

}  // namespace standin
