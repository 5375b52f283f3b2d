// The demo's screen phase: the head unit started as the product starts it (mirror window,
// then the head-unit main for the simulated phone), so that the phone's moving test
// picture appears in the mirror window.
#pragma once

#include <string>

namespace demo {

// How long the mirror window stays on a display when nobody closes it.
constexpr int kDefaultScreenSeconds = 60;
constexpr int kMaxScreenSeconds = 24 * 3600;

struct ScreenOptions {
  int seconds = kDefaultScreenSeconds;  // with a display
  std::string snapshot_path;            // headless; empty: snapshot.png in the runtime folder
};

// With a display: the mirror window shows the phone until it is closed, Ctrl-C or the
// seconds have passed; mouse clicks on it reach the phone. Headless: opens the button bar,
// writes a PNG of the drawn window and prints "snapshot: PATH". Returns an exit code.
int run_screen(const ScreenOptions& options);

}  // namespace demo
