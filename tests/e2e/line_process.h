// A child program driven through its standard input and read line by line from its
// standard output, for stand-ins that print what they saw.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class LineProcess {
 public:
  LineProcess() = default;
  ~LineProcess();  // stop(0)
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Starts path with args; its standard error stays the caller's. false when it did not.
  bool start(const std::string& path, const std::vector<std::string>& args = {});
  // Writes one line to its standard input.
  bool send(const std::string& line);
  // Waits until a line containing text has been printed (any line since the start).
  bool wait_line(const std::string& text, int timeout_ms);
  std::vector<std::string> lines() const;
  int pid() const { return pid_; }
  // Closes its standard input, waits up to grace_ms for it to end, kills it otherwise,
  // and joins the reader. The exit status, or -1 when it had to be killed or never ran.
  int stop(int grace_ms);

 private:
  void read_lines(int fd);

  int pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;  // ends at the end of the child's output

  mutable std::mutex mu_;  // guards lines_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace e2e
