/*
 * Runs a child program over two pipes. A reader thread cuts its output into lines and stores them
 * under the mutex, where wait_line() and lines() look at them. stop() closes the child's input,
 * waits for the child or kills it, and then joins the reader.
 */
#include "tests/e2e/line_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/process.h"

namespace e2e {

LineProcess::~LineProcess() { stop(0); }

bool LineProcess::start(const std::string& path, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  pid_ = platform::start_process(path, args, {.stdin_fd = in[0], .stdout_fd = out[1]});
  // The parent must let go of the child's pipe ends: while it held the write end open, the reader
  // would never see the end of the output and the join in stop() would hang.
  close(in[0]);
  close(out[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  stdin_fd_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  return true;
}

void LineProcess::read_lines(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = partial.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(partial.substr(0, end));
      partial.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  close(fd);
}

bool LineProcess::send(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  const std::string text = line + "\n";
  return write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool LineProcess::wait_line(const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    // The search starts at the first line each time, so a line printed before the call, or matched
    // by an earlier one, satisfies it at once.
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> LineProcess::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

int LineProcess::stop(int grace_ms) {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  int result = -1;
  if (pid_ > 0) {
    int status = 0;
    if (platform::wait_process(pid_, grace_ms, &status)) {
      // A child ended by a signal also gives -1.
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      platform::kill_process(pid_);
      platform::wait_process(pid_, -1);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return result;
}

}  // namespace e2e
