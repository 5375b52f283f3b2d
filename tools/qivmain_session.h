// qivmain as a child process driven through its phone control: started, watched line by
// line, plugged and unplugged, stopped with SIGTERM. For the run command's walk, the soak
// and the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/line_process.h"
#include "tools/phone_control_client.h"

namespace tools {

class QivmainSession {
 public:
  // Starts path with args (--phone-control is added) and waits for its "ready" line and
  // the control socket. false with the reason in *error.
  bool start(const std::string& path, std::vector<std::string> args, std::string* error);
  // SIGTERM; the exit status (-1 when it had to be killed after grace_ms) and the time it
  // took in *took_ms.
  int terminate(int grace_ms, int64_t* took_ms);

  std::string control(const std::string& request);
  int pid() const { return process_.pid(); }
  // Lines that contain text, counted over the whole run.
  int count(const std::string& text) const;
  // Waits until count(text) >= n; false after timeout_ms.
  bool wait_count(const std::string& text, int n, int timeout_ms) const;
  std::vector<std::string> lines() const { return process_.lines(); }
  // The assistant server's port from qivmain's line "assistant server: listening on A:P";
  // 0 when there is none.
  int assistant_port() const;

  // The child's threads and open files (from /proc; -1 when it is gone).
  int threads() const;
  int open_files() const;

 private:
  e2e::LineProcess process_;
  PhoneControlClient control_;
};

// The qivmain beside this program (<build>/host/qivmain, or installed in the same folder),
// or "" when there is none.
std::string qivmain_beside_this_program();

}  // namespace tools
