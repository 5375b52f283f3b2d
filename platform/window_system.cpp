// Choice of the window system's back end, and the parameter rule both back ends share.
#include <poll.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/platform_log.h"
#include "platform/poll_wait.h"
#include "platform/window_backends.h"

namespace platform {

namespace detail {

// Both values are checked before either is changed, so a refused message leaves the caller's
// parameters as they were. The second one is cut to 32 bits and then sign-extended:
// pointer_lparam(5, -1) is 0xFFFF0005 and becomes -65531, from which pointer_y still reads -1.
bool message_params_to_wire(uint64_t* wparam, int64_t* lparam) {
  if (*wparam > UINT32_MAX || *lparam < INT32_MIN || *lparam > static_cast<int64_t>(UINT32_MAX)) {
    PLATFORM_ERROR("message parameters 0x%" PRIx64 ", %" PRId64 " do not fit in 32 bits\n", *wparam,
                   *lparam);
    return false;
  }
  *lparam = static_cast<int32_t>(static_cast<uint32_t>(*lparam));
  return true;
}

}  // namespace detail

// An unknown KSLINK_WINDOW value falls through to the DISPLAY test, as it does in
// WindowSystem::open(); the two must agree, or a caller would wait for a display that open() does
// not try.
bool display_wanted() {
  const char* forced = std::getenv("KSLINK_WINDOW");
  const std::string choice = forced != nullptr ? forced : "";
  if (choice == "headless") return false;
  if (choice == "x11") return true;
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

const char* to_string(DisplayWait result) {
  switch (result) {
    case DisplayWait::kReady:
      return "ready";
    case DisplayWait::kNotWanted:
      return "not wanted";
    case DisplayWait::kTimedOut:
      return "timed out";
    case DisplayWait::kStopped:
      return "stopped";
  }
  return "?";
}

DisplayWait wait_for_display(int timeout_ms, Event* stop, int retry_ms) {
  if (!display_wanted()) return DisplayWait::kNotWanted;
  const char* env = std::getenv("DISPLAY");
  // The placeholder is reached when KSLINK_WINDOW=x11 forces the wait without a DISPLAY.
  const std::string name = env != nullptr && *env != '\0' ? env : "(DISPLAY unset)";
  // The lower bound keeps a zero or negative interval from turning the loop into a busy spin of
  // connection attempts.
  retry_ms = std::clamp(retry_ms, 10, 10000);
  const Deadline deadline(timeout_ms);
  // Whether the stop event is set, waiting up to wait_ms for it; not consumed.
  auto stopped = [stop](int wait_ms) {
    if (stop == nullptr) {
      if (wait_ms > 0) sleep_ms(static_cast<uint32_t>(wait_ms));
      return false;
    }
    // Only polls the descriptor and never reads it, so the event stays set for whoever else waits
    // on it.
    pollfd p{stop->fd(), POLLIN, 0};
    return poll_retry(&p, 1, wait_ms) > 0;
  };
  bool waited = false;
  DisplayWait result = DisplayWait::kTimedOut;
  for (;;) {
    // Looked at before the first try, so a stop that is already set wins even over a display that
    // would open.
    if (stopped(0)) {
      result = DisplayWait::kStopped;
      break;
    }
    if (detail::x11_display_opens(nullptr)) {
      result = DisplayWait::kReady;
      break;
    }
    if (!waited) {
      PLATFORM_LOG(KSLINK_LOG_LEVEL_INFO, "waiting for the X display %s\n", name.c_str());
      waited = true;
    }
    // Tested after the try, so a time-out of 0 still makes one attempt. With 1200 ms and retries
    // of 500 the waits are about 500, 500 and 200, and a last try follows at the deadline. A
    // negative value means no limit.
    const int left = deadline.remaining();
    if (left == 0) break;
    if (stopped(left < 0 ? retry_ms : std::min(retry_ms, left))) {
      result = DisplayWait::kStopped;
      break;
    }
  }
  // A display that opens at the first try logs nothing.
  if (waited || result != DisplayWait::kReady) {
    PLATFORM_LOG(result == DisplayWait::kReady ? KSLINK_LOG_LEVEL_INFO : KSLINK_LOG_LEVEL_WARNING,
                 "waiting for the X display %s: %s\n", name.c_str(), to_string(result));
  }
  return result;
}

std::unique_ptr<WindowSystem> WindowSystem::open() {
  const char* forced = std::getenv("KSLINK_WINDOW");
  const std::string choice = forced != nullptr ? forced : "";
  const char* display = std::getenv("DISPLAY");
  const bool has_display = display != nullptr && *display != '\0';
  if (!choice.empty() && choice != "headless" && choice != "x11") {
    PLATFORM_WARNING("KSLINK_WINDOW=%s is neither headless nor x11: ignored\n", choice.c_str());
  }
  if (choice == "x11") {
    auto x11 = detail::make_x11_window_system(nullptr);
    if (x11 != nullptr) {
      // display may be null here, since the forced choice does not need DISPLAY to be set.
      PLATFORM_LOG(KSLINK_LOG_LEVEL_INFO, "window system: X11 on %s (KSLINK_WINDOW=x11)\n",
                   has_display ? display : "the default display");
    }
    return x11;  // null: the caller asked for X11 and there is none
  }
  const char* why = choice == "headless" ? "KSLINK_WINDOW=headless" : "no display";
  if (choice != "headless" && has_display) {
    if (auto x11 = detail::make_x11_window_system(nullptr)) {
      PLATFORM_LOG(KSLINK_LOG_LEVEL_INFO, "window system: X11 on %s\n", display);
      return x11;
    }
    why = "the display cannot be opened";  // logged by the X11 back end
  }
  PLATFORM_LOG(KSLINK_LOG_LEVEL_INFO, "window system: headless (%s)\n", why);
  return open_headless();
}

std::unique_ptr<WindowSystem> WindowSystem::open_headless(int screen_width, int screen_height) {
  return detail::make_headless_window_system(screen_width, screen_height);
}

std::unique_ptr<WindowSystem> WindowSystem::open_x11(std::string_view display_name) {
  // A string_view need not end in a null character, hence the copy; the temporary lives until the
  // call returns.
  return detail::make_x11_window_system(std::string(display_name).c_str());
}

}  // namespace platform
