// The HMI bridge's operations on the HMI's windows (windows of other processes), through
// the platform's window system. Every call may come from any thread. Without a window
// system each operation logs once and does nothing.
#pragma once

#include "platform/window_system.h"

namespace host::hmi {

class HmiWindows {
 public:
  // windows may be null (no display); it must outlive this object.
  explicit HmiWindows(platform::WindowSystem* windows) : windows_(windows) {}

  // Message 1332 (0, 0) to every top-level window whose class starts with "QivMarlo" or is
  // "QIVMARLOMESSAGE". The number of windows it reached.
  int post_link_closed();
  // Hides every top-level window whose class starts with "QivMarlo" or "QIVMARLO". The
  // number of windows hidden.
  int hide_assistant_windows();
  // Shows the window of class "QIVMARLOASSISTANT" and keeps it top-most, not moved or
  // sized. false when there is none.
  bool show_assistant_window();
  // Message 4245 (4, 0), link in, to the window titled "QivMarloAssistant".
  bool post_link_in_to_mirror();

 private:
  bool usable(const char* what);

  platform::WindowSystem* const windows_;
};

}  // namespace host::hmi
