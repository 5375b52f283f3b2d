// Choice of the window system's back end, and the parameter rule both back ends share.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform_log.h"
#include "platform/window_backends.h"

namespace platform {

namespace detail {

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
  return detail::make_x11_window_system(std::string(display_name).c_str());
}

}  // namespace platform
