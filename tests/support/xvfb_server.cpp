#include "tests/support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kslink::test {
namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits up to timeout_ms for the child to end; true when it was reaped.
bool reap(pid_t pid, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (now_ms() >= end) return false;
    // No descriptor tells when a child ends (SIGCHLD belongs to the test program), so the
    // wait looks again every few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

XvfbServer::XvfbServer(int width, int height, int timeout_ms) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const std::string fd_text = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const char* argv[] = {"Xvfb",         "-displayfd", fd_text.c_str(), "-screen",  "0",
                        screen.c_str(), "-nolisten",  "tcp",           "-noreset", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto itself clears close-on-exec: only the write end reaches the server.
  posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned =
      ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(fds[0]);
    error_ = std::string("Xvfb cannot be started: ") + std::strerror(spawned);
    return;
  }
  // The server writes "N\n" once it accepts connections; the pipe ends when it exits.
  std::string text;
  const int64_t end = now_ms() + timeout_ms;
  while (text.find('\n') == std::string::npos) {
    const int64_t left = end - now_ms();
    if (left <= 0) {
      error_ = "Xvfb did not announce a display within " + std::to_string(timeout_ms) + " ms";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;  // time-out or a signal
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "Xvfb ended without announcing a display";
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (error_.empty()) {
    display_name_ = ':';
    display_name_ += text.substr(0, text.find('\n'));
  } else {
    kill();
  }
}

XvfbServer::~XvfbServer() { kill(); }

void XvfbServer::kill() {
  display_name_.clear();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, 5000)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5000);
  }
  pid_ = -1;
}

}  // namespace kslink::test
