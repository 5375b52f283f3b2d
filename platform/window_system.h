// Windows for the head unit's front end, with two back ends behind one interface:
// X11 (Xlib) when DISPLAY names a display that can be opened, and a headless one when
// there is none (or KSLINK_WINDOW=headless), in which windows live in this process only
// and are drawn off screen.
//
// Window messages follow the head unit's numbering: a message number with two parameters.
// On X11 a message to a window is a ClientMessage of type atom "KSLINK_WM", format 32,
// l[0] = message, l[1] = first parameter, l[2] = second parameter; a window handle passed
// as a parameter is the X11 window id. Pointer input arrives as messages too: 512 move
// (with the first button held), 513 first button down, 514 first button up, the second
// parameter holding x in its low 16 bits and y in its high 16 bits (window pixels,
// signed); the window manager's close request arrives as 16; a change of one of this
// process's windows' size (by the window manager or another client) arrives as 5 with the
// new size (size_lparam). Every posted message, from
// this process or another, comes out of get_message in order with the pointer input.
//
// Both parameters travel as 32-bit words, as on the head unit: a first parameter above
// 0xFFFFFFFF or a second one outside [-2^31, 2^32) is refused by post_message; the first
// parameter arrives zero-extended, the second sign-extended (pointer_x/pointer_y read
// either form). Destroying one of this process's windows queues message 2 for it.
//
// One thread runs the message loop (get_message); every other call may come from any
// thread. wake() makes a pending or later get_message return false once.
//
// When the X connection breaks (the X server ends), the process goes on: the error is
// logged once, connection_lost() turns true, a blocked get_message returns false, and from
// then on get_message only waits for wake() or its time-out, and every other call fails
// (0, false, nothing done).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {

class Event;

// Whether the windows are meant for a display: KSLINK_WINDOW=x11, or a DISPLAY set while
// KSLINK_WINDOW is not "headless". WindowSystem::open() falls back to headless when such a
// display cannot be opened (x11 forced: fails), so a product that must show its windows
// waits for the display first.
bool display_wanted();

// How wait_for_display ended.
enum class DisplayWait {
  kReady,      // the display opens
  kNotWanted,  // no display is wanted (display_wanted() is false): nothing to wait for
  kTimedOut,   // it did not open within the time-out
  kStopped,    // the stop event was set
};
// Waits until the wanted display can be opened, trying every retry_ms, for at most
// timeout_ms (kWaitInfinite: no limit), returning as soon as stop (may be null) is set;
// the stop event is looked at, not consumed. Each try opens and closes a connection (a
// local display answers at once). Logs once that it waits and once how it ended.
DisplayWait wait_for_display(int timeout_ms, Event* stop, int retry_ms = 500);
const char* to_string(DisplayWait result);

using WindowId = uint64_t;  // X11 window id, or a headless window's number; 0 = none

enum : uint32_t {
  kWmDestroy = 2,
  kWmSize = 5,  // the window's size now: width in the low 16 bits of the second parameter
  kWmClose = 16,
  kWmMouseMove = 512,
  kWmLButtonDown = 513,
  kWmLButtonUp = 514,
};

struct WindowMessage {
  WindowId window = 0;  // the window it was sent to
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// The second parameter of a pointer message, and back.
constexpr int64_t pointer_lparam(int x, int y) {
  return static_cast<int64_t>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) |
                              static_cast<uint16_t>(x));
}
constexpr int pointer_x(int64_t lparam) { return static_cast<int16_t>(lparam & 0xFFFF); }
constexpr int pointer_y(int64_t lparam) { return static_cast<int16_t>((lparam >> 16) & 0xFFFF); }
// The second parameter of a size message (width low, height high, 16 bits each), and back.
constexpr int64_t size_lparam(int width, int height) {
  return static_cast<int64_t>((static_cast<uint32_t>(static_cast<uint16_t>(height)) << 16) |
                              static_cast<uint16_t>(width));
}
constexpr int size_width(int64_t lparam) { return static_cast<int>(lparam & 0xFFFF); }
constexpr int size_height(int64_t lparam) { return static_cast<int>((lparam >> 16) & 0xFFFF); }

class WindowSystem {
 public:
  // X11 when DISPLAY is set and opens (unless KSLINK_WINDOW=headless), else headless.
  // KSLINK_WINDOW=x11 makes a display that cannot be opened an error (null).
  static std::unique_ptr<WindowSystem> open();
  static std::unique_ptr<WindowSystem> open_headless(int screen_width = 800,
                                                     int screen_height = 480);
  // X11 on the named display (for example ":3"); null (logged) when it cannot be opened.
  static std::unique_ptr<WindowSystem> open_x11(std::string_view display_name);

  virtual ~WindowSystem() = default;
  virtual bool headless() const = 0;
  // True once the connection to the X server broke (never when headless).
  virtual bool connection_lost() const { return false; }

  // Size of the primary screen in pixels; false when it cannot be read.
  virtual bool screen_size(int* width, int* height) = 0;

  // A top-level window with that class and title, not shown yet. 0 on failure.
  virtual WindowId create_window(std::string_view class_name, std::string_view title, int x, int y,
                                 int width, int height) = 0;
  virtual void destroy_window(WindowId window) = 0;
  // Shown (mapped) or hidden; raised above its siblings; kept above others (top-most).
  virtual void show(WindowId window, bool visible) = 0;
  virtual void raise(WindowId window) = 0;
  virtual void set_topmost(WindowId window, int x, int y) = 0;
  virtual bool is_visible(WindowId window) = 0;

  // The top-level window with this title (of any process on X11; of this process when
  // headless), 0 when there is none.
  virtual WindowId find_window(std::string_view title) = 0;
  // Top-level windows (of any process on X11; of every headless window system of this
  // process when headless) whose class name equals name, or starts with it when prefix is
  // set (case-sensitive). On X11 the class name is the class part of WM_CLASS (its second
  // string; create_window sets both parts to class_name). Hidden windows count too.
  virtual std::vector<WindowId> find_windows_by_class(std::string_view name, bool prefix) = 0;
  // Keeps a window of this or another process above others (top-most), without moving or
  // sizing it.
  virtual void keep_topmost(WindowId window) = 0;

  // Queues a message for a window of this or (X11) another process; false on failure.
  virtual bool post_message(WindowId window, uint32_t message, uint64_t wparam, int64_t lparam) = 0;

  // The next message for this process's windows: true with *out, false on time-out
  // (timeout_ms < 0: no limit) or after wake().
  virtual bool get_message(WindowMessage* out, int timeout_ms) = 0;
  virtual void wake() = 0;

  // For EGL: the X11 Display* and the window (both 0 / null when headless). The display is
  // a connection of its own, opened on first use, so that EGL's requests on the drawing
  // thread never hold up the message loop; it stays valid until the window system is
  // destroyed (terminate EGL on it first).
  virtual void* native_display() = 0;
  virtual uintptr_t native_window(WindowId window) = 0;
};

}  // namespace platform
