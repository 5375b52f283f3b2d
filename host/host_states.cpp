// Names of the host states and the program's output lines.
#include "host/host_states.h"

#include <cstdio>
#include <mutex>

namespace host {

// Turns a link state number and its parameter into a line of text, and writes lines to standard
// output one at a time. Number 13 has no name and gives "UNKNOWN", like anything outside 1 to 15.
const char* host_state_name(int state) {
  switch (state) {
    case 1:
      return "HU_STARTED";
    case 2:
      return "CONNECTED";
    case 3:
      return "PROGRESS";
    case 4:
      return "DISCONNECTED";
    case 5:
      return "ERROR";
    case 6:
      return "WINDOW_SHOWN";
    case 7:
      return "WINDOW_HIDDEN";
    case 8:
      return "APP_INSTALLING";
    case 9:
      return "APP_INSTALLED";
    case 10:
      return "APP_INSTALL_FAILED";
    case 11:
      return "PHONE_ATTACHED";
    case 12:
      return "PHONE_DETACHED";
    case 14:
      return "MIRROR_AVAILABLE";
    case 15:
      return "MIRROR_UNAVAILABLE";
    default:
      return "UNKNOWN";
  }
}

std::string host_state_line(int state, int parameter) {
  return "host state " + std::to_string(state) + " " + host_state_name(state) + " (parameter " +
         std::to_string(parameter) + ")";
}

void print_line(const std::string& line) {
  static std::mutex mu;  // one line at a time
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed while the lock is still held: standard output to a pipe is normally block-buffered,
  // and a program reading it would otherwise see the line late.
  std::fflush(stdout);
}

}  // namespace host
