// The X11 window system (Xlib).
//
// One connection carries our windows, their input and the messages posted to them; only
// the message loop reads its events. Calls of other threads that wait for a reply read the
// connection too and may move events into Xlib's queue, where poll() on the socket cannot
// see them: every such call sets recheck_, which the loop also polls. EGL gets a second
// connection (native_display), so that the drawing thread's requests never touch the
// loop's events.
//
// X errors never end the process: errors of our own requests are caught per call (a
// thread-local trap around the call and an XSync), others are logged; a broken connection
// is logged once and turns the window system into one without messages.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_log.h"
#include "platform/poll_wait.h"
#include "platform/window_backends.h"

namespace platform::detail {
namespace {

// Input a window of ours asks for: the first button and motion while it is held, and
// DestroyNotify (message 2).
constexpr long kWindowEvents =
    ButtonPressMask | ButtonReleaseMask | Button1MotionMask | StructureNotifyMask;
// Depth of the search for top-level windows (by title or class): children of the root,
// and below them the client windows that a window manager puts into its frames.
constexpr int kFindDepth = 3;
constexpr size_t kFindMaxWindows = 20000;
// A window's position and size as X carries them.
constexpr int kMaxCoordinate = 32767;

// Catches the errors of the requests a thread makes while it is set.
struct ErrorTrap {
  Display* display;
  unsigned long first_serial;
  int error_code;
};
thread_local ErrorTrap* t_trap = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  if (t_trap != nullptr && t_trap->display == display && error->serial >= t_trap->first_serial) {
    if (t_trap->error_code == 0) t_trap->error_code = error->error_code;
    return 0;
  }
  PLATFORM_ERROR("X error %d on request %d.%d for resource 0x%lx\n", error->error_code,
                 error->request_code, error->minor_code, error->resourceid);
  return 0;
}

// Xlib calls the exit handler of the display next, which reports the loss.
int on_x_io_error(Display*) { return 0; }

// Xlib cannot close a connection whose server went away (XCloseDisplay waits for ever), so
// such a connection is left as it is: its memory stays here, reachable, and its socket open
// (whether the library closed it already cannot be known, and closing a reused number
// would close another object).
void abandon(Display* display) {
  if (display == nullptr) return;
  static std::mutex mu;                             // guards lost
  static auto* lost = new std::vector<Display*>();  // never freed: stays reachable
  std::lock_guard<std::mutex> lock(mu);
  lost->push_back(display);
}

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    // EGL and our threads share Xlib: it must lock before any other Xlib call.
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_x_io_error);
  });
}

class X11WindowSystem final : public WindowSystem {
 public:
  static std::unique_ptr<WindowSystem> make(const char* display_name) {
    init_xlib();
    Display* display = XOpenDisplay(display_name);
    if (display == nullptr) {
      const char* name = display_name != nullptr ? display_name : std::getenv("DISPLAY");
      PLATFORM_ERROR("X display %s cannot be opened\n", name != nullptr ? name : "(DISPLAY unset)");
      return nullptr;
    }
    return std::unique_ptr<WindowSystem>(new X11WindowSystem(display));
  }

  ~X11WindowSystem() override {
    if (lost_) {
      abandon(egl_display_);
      abandon(display_);
      return;
    }
    // Closing a connection destroys its windows.
    if (egl_display_ != nullptr) XCloseDisplay(egl_display_);
    XCloseDisplay(display_);
  }

  bool headless() const override { return false; }
  bool connection_lost() const override { return lost_; }

  bool screen_size(int* width, int* height) override {
    if (lost_) return false;
    const int screen = DefaultScreen(display_);
    *width = DisplayWidth(display_, screen);
    *height = DisplayHeight(display_, screen);
    return true;
  }

  WindowId create_window(std::string_view class_name, std::string_view title, int x, int y,
                         int width, int height) override {
    if (width <= 0 || height <= 0 || width > kMaxCoordinate || height > kMaxCoordinate ||
        x < -kMaxCoordinate || x > kMaxCoordinate || y < -kMaxCoordinate || y > kMaxCoordinate) {
      PLATFORM_ERROR("window \"%.*s\": place %d,%d size %dx%d refused\n",
                     static_cast<int>(title.size()), title.data(), x, y, width, height);
      return 0;
    }
    if (lost_) return 0;
    Requests requests(*this);
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display_, screen);
    attributes.event_mask = kWindowEvents;
    const Window window =
        XCreateWindow(display_, RootWindow(display_, screen), x, y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWBackPixel | CWEventMask, &attributes);
    std::string title_text(title);
    std::string class_text(class_name);
    XStoreName(display_, window, title_text.c_str());
    XClassHint class_hint{class_text.data(), class_text.data()};
    XSetClassHint(display_, window, &class_hint);
    Atom protocols[] = {wm_delete_};
    XSetWMProtocols(display_, window, protocols, 1);
    XSizeHints size_hints{};
    size_hints.flags = USPosition | USSize;
    size_hints.x = x;
    size_hints.y = y;
    size_hints.width = width;
    size_hints.height = height;
    XSetWMNormalHints(display_, window, &size_hints);
    if (!requests.sync()) {
      PLATFORM_ERROR("window \"%s\" cannot be created: X error %d\n", title_text.c_str(),
                     requests.error_code());
      XDestroyWindow(display_, window);
      requests.sync();
      return 0;
    }
    std::lock_guard<std::mutex> lock(mu_);
    own_windows_[window] = {width, height};
    return window;
  }

  void destroy_window(WindowId window) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (own_windows_.erase(window) == 0) {
        PLATFORM_WARNING("destroy: window 0x%llx is not one of ours\n",
                         static_cast<unsigned long long>(window));
        return;
      }
    }
    if (lost_) return;
    Requests requests(*this);
    XDestroyWindow(display_, window);
    requests.sync();
  }

  void show(WindowId window, bool visible) override {
    change_window(window, "show", [&] {
      if (visible) {
        XMapRaised(display_, window);
      } else {
        XUnmapWindow(display_, window);
      }
    });
  }

  void raise(WindowId window) override {
    change_window(window, "raise", [&] { XRaiseWindow(display_, window); });
  }

  void set_topmost(WindowId window, int x, int y) override {
    change_window(window, "set_topmost", [&] {
      make_topmost(window);
      XMoveWindow(display_, window, x, y);
      XRaiseWindow(display_, window);
    });
  }

  void keep_topmost(WindowId window) override {
    change_window(window, "keep_topmost", [&] {
      make_topmost(window);
      XRaiseWindow(display_, window);
    });
  }

  bool is_visible(WindowId window) override {
    if (lost_) return false;
    Requests requests(*this);
    XWindowAttributes attributes{};
    const bool known = XGetWindowAttributes(display_, window, &attributes) != 0;
    return requests.sync() && known && attributes.map_state != IsUnmapped;
  }

  WindowId find_window(std::string_view title) override {
    WindowId found = 0;
    walk_top_level([&](Window candidate) {
      char* name = nullptr;
      const bool named = XFetchName(display_, candidate, &name) != 0 && name != nullptr;
      const bool match = named && title == name;
      if (name != nullptr) XFree(name);
      if (match) found = candidate;
      return match;
    });
    return found;
  }

  std::vector<WindowId> find_windows_by_class(std::string_view name, bool prefix) override {
    std::vector<WindowId> found;
    walk_top_level([&](Window candidate) {
      XClassHint hint{};
      if (XGetClassHint(display_, candidate, &hint) != 0) {
        const std::string_view class_name = hint.res_class != nullptr ? hint.res_class : "";
        if (prefix ? class_name.starts_with(name) : class_name == name) {
          found.push_back(candidate);
        }
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
      }
      return false;
    });
    return found;
  }

  bool post_message(WindowId window, uint32_t message, uint64_t wparam, int64_t lparam) override {
    if (!message_params_to_wire(&wparam, &lparam)) return false;
    if (lost_) return false;
    // 0 and 1 are no windows but XSendEvent's "under the pointer" and "with the focus".
    if (window == PointerWindow || window == InputFocus) {
      PLATFORM_ERROR("message %u: no window %llu\n", message,
                     static_cast<unsigned long long>(window));
      return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = wm_message_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(message);
    event.xclient.data.l[1] = static_cast<long>(wparam);
    event.xclient.data.l[2] = static_cast<long>(lparam);
    Requests requests(*this);
    // No event mask: the event goes to the client that created the window.
    const bool sent = XSendEvent(display_, window, False, NoEventMask, &event) != 0;
    if (!requests.sync() || !sent) {
      PLATFORM_ERROR("message %u: no window 0x%llx\n", message,
                     static_cast<unsigned long long>(window));
      return false;
    }
    return true;
  }

  bool get_message(WindowMessage* out, int timeout_ms) override {
    const Deadline deadline(timeout_ms);
    for (;;) {
      if (wake_.try_consume()) return false;
      if (lost_) {
        // The first call after the loss returns at once, so that the loop can see it.
        if (!loss_seen_by_loop_.exchange(true)) return false;
        wake_.wait(deadline.remaining());
        return false;
      }
      // Consumed before looking at the queue: a round trip after the look sets it again.
      recheck_.try_consume();
      if (next_queued_message(out)) return true;
      if (lost_) continue;
      pollfd fds[3] = {{ConnectionNumber(display_), POLLIN, 0},
                       {wake_.fd(), POLLIN, 0},
                       {recheck_.fd(), POLLIN, 0}};
      const int ready = poll_retry(fds, 3, deadline);
      if (ready == 0) return false;
      if (ready < 0) {
        PLATFORM_ERROR("message loop: poll failed: %s\n", std::strerror(errno));
        return false;
      }
    }
  }

  void wake() override { wake_.set(); }

  void* native_display() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (egl_display_ == nullptr && !lost_) {
      egl_display_ = XOpenDisplay(display_name_.c_str());
      if (egl_display_ == nullptr) {
        PLATFORM_ERROR("second connection to %s for drawing cannot be opened\n",
                       display_name_.c_str());
      } else {
        XSetIOErrorExitHandler(egl_display_, on_connection_lost, this);
      }
    }
    return egl_display_;
  }

  uintptr_t native_window(WindowId window) override { return static_cast<uintptr_t>(window); }

 private:
  // Requests of one call, made under the display's lock with errors caught; sync() waits
  // until the server has handled them. Another thread's loop may be asleep in poll() while
  // the reply moves events into Xlib's queue, so the loop is told to look again.
  class Requests {
   public:
    explicit Requests(X11WindowSystem& owner)
        : owner_(owner), trap_{owner.display_, 0, 0}, previous_(t_trap) {
      XLockDisplay(owner_.display_);
      trap_.first_serial = NextRequest(owner_.display_);
      t_trap = &trap_;
    }
    ~Requests() {
      XFlush(owner_.display_);
      t_trap = previous_;
      XUnlockDisplay(owner_.display_);
      owner_.recheck_.set();
    }
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    // True when every request so far succeeded.
    bool sync() {
      XSync(owner_.display_, False);
      return trap_.error_code == 0 && !owner_.lost_;
    }
    int error_code() const { return trap_.error_code; }

   private:
    X11WindowSystem& owner_;
    ErrorTrap trap_;
    ErrorTrap* previous_;
  };

  explicit X11WindowSystem(Display* display)
      : display_(display), display_name_(DisplayString(display)) {
    XSetIOErrorExitHandler(display_, on_connection_lost, this);
    wm_message_ = XInternAtom(display_, "KSLINK_WM", False);
    wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    wm_delete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    net_wm_state_ = XInternAtom(display_, "_NET_WM_STATE", False);
    net_wm_state_above_ = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
  }

  static void on_connection_lost(Display*, void* self) {
    auto* system = static_cast<X11WindowSystem*>(self);
    if (!system->lost_.exchange(true)) {
      PLATFORM_ERROR("connection to X display %s lost: no more window messages\n",
                     system->display_name_.c_str());
    }
    system->recheck_.set();
  }

  // A change to any window (ours or another client's), logged when the window is gone.
  template <typename Change>
  void change_window(WindowId window, const char* what, Change change) {
    if (lost_) return;
    Requests requests(*this);
    change();
    if (!requests.sync()) {
      PLATFORM_WARNING("%s: window 0x%llx: X error %d\n", what,
                       static_cast<unsigned long long>(window), requests.error_code());
    }
  }

  // Top-level windows, topmost first: the children of the root, and below them the client
  // windows that a window manager puts into its frames. visit(window) returns true to
  // stop. A window that goes away during the walk is skipped.
  template <typename Visit>
  void walk_top_level(Visit visit) {
    if (lost_) return;
    Requests requests(*this);
    std::vector<Window> level{DefaultRootWindow(display_)};
    size_t seen = 0;
    for (int depth = 0; depth < kFindDepth && !level.empty(); ++depth) {
      std::vector<Window> next;
      for (Window parent : level) {
        Window root = 0;
        Window parent_of = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, parent, &root, &parent_of, &children, &count) == 0) continue;
        // Children come bottom to top.
        for (unsigned i = count; i-- > 0;) next.push_back(children[i]);
        if (children != nullptr) XFree(children);
      }
      for (Window candidate : next) {
        if (++seen > kFindMaxWindows) return;
        if (visit(candidate)) return;
      }
      level = std::move(next);
    }
  }

  // Adds _NET_WM_STATE_ABOVE: asks the window manager for a mapped window (its state is
  // the manager's), sets the property that the manager reads at mapping otherwise.
  void make_topmost(WindowId window) {
    XWindowAttributes attributes{};
    const bool mapped = XGetWindowAttributes(display_, window, &attributes) != 0 &&
                        attributes.map_state != IsUnmapped;
    if (mapped) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = net_wm_state_;
      event.xclient.format = 32;
      event.xclient.data.l[0] = 1;  // add
      event.xclient.data.l[1] = static_cast<long>(net_wm_state_above_);
      event.xclient.data.l[3] = 1;  // from an application
      XSendEvent(display_, DefaultRootWindow(display_), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XChangeProperty(display_, window, net_wm_state_, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&net_wm_state_above_), 1);
    }
  }

  // The next event of the queue that is a message for us, without waiting.
  bool next_queued_message(WindowMessage* out) {
    bool found = false;
    while (!found && !server_gone() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      found = translate(event, out);
    }
    return found;
  }

  // True when the server closed the connection, seen by peeking before Xlib reads the end:
  // Xlib's own handling of a lost connection leaves its locks in disorder, so the loop
  // avoids it where it can (a call on another thread may still meet it first).
  bool server_gone() {
    if (lost_) return true;
    char byte = 0;
    const ssize_t n = ::recv(ConnectionNumber(display_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      return false;
    }
    on_connection_lost(display_, this);
    return true;
  }

  bool translate(const XEvent& event, WindowMessage* out) {
    switch (event.type) {
      case ClientMessage: {
        const XClientMessageEvent& c = event.xclient;
        if (c.format != 32) return false;
        if (c.message_type == wm_message_) {
          *out = WindowMessage{c.window, static_cast<uint32_t>(c.data.l[0]),
                               static_cast<uint32_t>(c.data.l[1]),
                               static_cast<int32_t>(static_cast<uint32_t>(c.data.l[2]))};
          return true;
        }
        if (c.message_type == wm_protocols_ && static_cast<Atom>(c.data.l[0]) == wm_delete_) {
          *out = WindowMessage{c.window, kWmClose, 0, 0};
          return true;
        }
        return false;
      }
      case ButtonPress:
      case ButtonRelease: {
        const XButtonEvent& b = event.xbutton;
        if (b.button != Button1) return false;
        *out = WindowMessage{b.window, event.type == ButtonPress ? kWmLButtonDown : kWmLButtonUp, 0,
                             pointer_lparam(b.x, b.y)};
        return true;
      }
      case MotionNotify: {
        const XMotionEvent& m = event.xmotion;
        if ((m.state & Button1Mask) == 0) return false;
        *out = WindowMessage{m.window, kWmMouseMove, 0, pointer_lparam(m.x, m.y)};
        return true;
      }
      case ConfigureNotify: {
        const XConfigureEvent& c = event.xconfigure;
        if (c.window != c.event) return false;  // a child's notice
        {
          // Only a change of size is a message; a move or a restacking is not.
          std::lock_guard<std::mutex> lock(mu_);
          const auto own = own_windows_.find(c.window);
          if (own == own_windows_.end() ||
              (own->second.width == c.width && own->second.height == c.height)) {
            return false;
          }
          own->second = {c.width, c.height};
        }
        *out = WindowMessage{c.window, kWmSize, 0, size_lparam(c.width, c.height)};
        return true;
      }
      case DestroyNotify: {
        const XDestroyWindowEvent& d = event.xdestroywindow;
        if (d.window != d.event) return false;  // a child's notice
        {
          std::lock_guard<std::mutex> lock(mu_);
          own_windows_.erase(d.window);
        }
        *out = WindowMessage{d.window, kWmDestroy, 0, 0};
        return true;
      }
      default:
        return false;
    }
  }

  Display* const display_;  // windows, input, messages; events read by the loop only
  const std::string display_name_;
  Atom wm_message_ = 0;
  Atom wm_protocols_ = 0;
  Atom wm_delete_ = 0;
  Atom net_wm_state_ = 0;
  Atom net_wm_state_above_ = 0;
  Event wake_;     // set by wake(): one get_message returns false
  Event recheck_;  // set after a round trip or a loss: the loop looks at the queue again
  std::atomic<bool> lost_{false};
  std::atomic<bool> loss_seen_by_loop_{false};
  struct Size {
    int width, height;
  };
  std::mutex mu_;  // guards own_windows_ and egl_display_
  // Windows this process created and has not destroyed, with the size last reported.
  std::map<Window, Size> own_windows_;
  Display* egl_display_ = nullptr;
};

}  // namespace

std::unique_ptr<WindowSystem> make_x11_window_system(const char* display_name) {
  return X11WindowSystem::make(display_name);
}

bool x11_display_opens(const char* display_name) {
  init_xlib();
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace platform::detail
