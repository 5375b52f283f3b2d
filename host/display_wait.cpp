// Waiting for the X display.
#include "host/display_wait.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <cstdlib>
#include <string>

#include "host/host_states.h"
#include "platform/platform.h"
#include "platform/poll_wait.h"

namespace host {
namespace {

// Tries the display again every half second, and sleeps in a poll on the signal descriptor so that
// a signal ends the wait at once. Whether a display is wanted comes from the environment alone,
// with KSLINK_WINDOW ahead of DISPLAY. The test connection is closed again, so the caller has to
// open its own.
constexpr int kRetryMs = 500;

bool display_opens() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace

bool display_wanted() {
  const char* window = std::getenv("KSLINK_WINDOW");
  const std::string choice = window != nullptr ? window : "";
  if (choice == "headless") return false;
  if (choice == "x11") return true;
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

bool wait_for_display(int signal_fd, int limit_ms) {
  if (display_opens()) return true;
  const char* name = std::getenv("DISPLAY");
  print_line(std::string("waiting for the display ") +
             (name != nullptr ? name : "(DISPLAY unset)"));
  // An end of 0 means no limit. The monotonic clock keeps the limit independent of changes to the
  // system time. It is checked after each try, so a limit of 700 ms ends at about 1000 ms.
  const int64_t end = limit_ms > 0 ? platform::monotonic_ms() + limit_ms : 0;
  for (;;) {
    pollfd p{signal_fd, POLLIN, 0};
    if (platform::poll_retry(&p, 1, kRetryMs) > 0) return false;  // the main loop reads it
    if (display_opens()) return true;
    if (end != 0 && platform::monotonic_ms() >= end) return false;
  }
}

}  // namespace host
