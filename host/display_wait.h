// With a display asked for (KSLINK_WINDOW=x11, or DISPLAY set and KSLINK_WINDOW not
// headless), qivmain waits for the display to come up before the mirror window is made,
// rather than running headless: a service may start before the X server.
#pragma once

namespace host {

// True when the window system will want a display.
bool display_wanted();
// Waits until the display opens; false when a signal came in on signal_fd first (or the
// time given ran out, limit_ms > 0). Prints one line while it waits.
bool wait_for_display(int signal_fd, int limit_ms);

}  // namespace host
