// Another X client beside the head unit: finds top-level windows by title, tells whether
// one is mapped, and presses and releases the pointer's first button on a window through
// the X test extension, as a person's mouse would.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct _XDisplay;

namespace e2e {

class XPointer {
 public:
  // Opens its own connection to display (e.g. ":99"); ok() tells whether it did and
  // whether the server has the test extension.
  explicit XPointer(const std::string& display);
  ~XPointer();
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;
  bool ok() const { return display_ != nullptr && has_xtest_; }

  // The top-level window with that title (WM_NAME), 0 when there is none.
  uint64_t find_window(const std::string& title);
  // Mapped and viewable.
  bool is_viewable(uint64_t window);
  // Moves the pointer to (x, y) of window; false when the window is gone.
  bool move_to(uint64_t window, int x, int y);
  // Presses or releases button 1 where the pointer is. Each call waits until the server
  // has taken the request.
  bool button(bool down);
  // Both: a press or a release at (x, y) of window.
  bool press(uint64_t window, int x, int y) { return move_to(window, x, y) && button(true); }
  bool release(uint64_t window, int x, int y) { return move_to(window, x, y) && button(false); }

  // What another client (or a window manager) does to a window: resizes it, asks it to
  // close (WM_DELETE_WINDOW). false when the window is gone.
  bool resize(uint64_t window, int width, int height);
  bool ask_to_close(uint64_t window);
  // The window's pixel (x, y) as the server shows it, {r, g, b}; false when it cannot be
  // read.
  bool pixel(uint64_t window, int x, int y, std::array<uint8_t, 3>* rgb);

 private:
  _XDisplay* display_ = nullptr;
  bool has_xtest_ = false;
};

}  // namespace e2e
