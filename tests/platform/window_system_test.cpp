#include "platform/window_system.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Bool

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/ipc_test_env.h"
#include "tests/support/xvfb_server.h"

namespace {

using platform::WindowId;
using platform::WindowMessage;
using platform::WindowSystem;

constexpr int kWait = 5000;  // ms: long enough for a loaded machine, short of a hang

enum class Backend { kHeadless, kX11 };

// The same behaviour on both back ends; on X11 every WindowSystem is another client of one
// Xvfb, as the HMI and the head unit are.
class WindowSystemTest : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() { xvfb_ = new kslink::test::XvfbServer(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (GetParam() == Backend::kX11) KSLINK_REQUIRE_XVFB(*xvfb_);
  }
  std::unique_ptr<WindowSystem> open_system() {
    auto system = GetParam() == Backend::kX11 ? WindowSystem::open_x11(xvfb_->display_name())
                                              : WindowSystem::open_headless();
    EXPECT_NE(system, nullptr);
    return system;
  }

  static kslink::test::XvfbServer* xvfb_;
};
kslink::test::XvfbServer* WindowSystemTest::xvfb_ = nullptr;

// The next message, failing the test when none comes in time.
WindowMessage next_message(WindowSystem& system) {
  WindowMessage m;
  EXPECT_TRUE(system.get_message(&m, kWait)) << "no message";
  return m;
}

// A wait without limit on another thread, as the window's message loop runs.
std::future<bool> get_message_in_thread(WindowSystem& system) {
  return std::async(std::launch::async, [&system] {
    WindowMessage ignored;
    return system.get_message(&ignored, -1);
  });
}

TEST_P(WindowSystemTest, SecondClientFindsTheWindowAndPostsToIt) {
  auto hmi = open_system();
  auto head_unit = open_system();
  ASSERT_TRUE(hmi && head_unit);
  int width = 0;
  int height = 0;
  ASSERT_TRUE(hmi->screen_size(&width, &height));
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 480);

  const WindowId window = hmi->create_window("GrenvilUi", "Grenvil UI", 0, 0, 200, 100);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(head_unit->find_window("Grenvil UI"), window);
  EXPECT_EQ(head_unit->find_window("Grenvil"), 0u);
  EXPECT_EQ(hmi->headless(), GetParam() == Backend::kHeadless);
  EXPECT_EQ(hmi->native_display() != nullptr, GetParam() == Backend::kX11);
  EXPECT_EQ(hmi->native_window(window), GetParam() == Backend::kX11 ? window : 0u);

  struct Post {
    const char* what;
    uint32_t message;
    uint64_t wparam;
    int64_t lparam;
    int64_t arrives;  // the second parameter as it comes out
  };
  const Post posts[] = {
      {"a window handle as first parameter", 4281, 0x1C00005, 0, 0},
      {"link out", 4245, 4, 1, 1},
      {"pointer with a negative x", 512, 0, platform::pointer_lparam(-3, 479),
       platform::pointer_lparam(-3, 479)},
      {"largest first, negative second", 4277, 0xFFFFFFFF, -1, -1},
      {"a 32-bit pattern arrives sign-extended", 4279, 0, 0xFFFFFFFF, -1},
  };
  for (const Post& p : posts) {
    EXPECT_TRUE(head_unit->post_message(window, p.message, p.wparam, p.lparam)) << p.what;
  }
  for (const Post& p : posts) {
    SCOPED_TRACE(p.what);
    const WindowMessage m = next_message(*hmi);
    EXPECT_EQ(m.window, window);
    EXPECT_EQ(m.message, p.message);
    EXPECT_EQ(m.wparam, p.wparam);
    EXPECT_EQ(m.lparam, p.arrives);
  }
  EXPECT_EQ(platform::pointer_x(posts[2].arrives), -3);
  EXPECT_EQ(platform::pointer_y(posts[2].arrives), 479);

  // Parameters that do not fit in 32 bits, and windows that do not exist, are refused.
  EXPECT_FALSE(head_unit->post_message(window, 1, uint64_t{1} << 32, 0));
  EXPECT_FALSE(head_unit->post_message(window, 1, 0, int64_t{1} << 32));
  EXPECT_FALSE(head_unit->post_message(window, 1, 0, int64_t{INT32_MIN} - 1));
  EXPECT_FALSE(head_unit->post_message(0, 1, 0, 0));
  WindowMessage m;
  EXPECT_FALSE(hmi->get_message(&m, 20)) << "message " << m.message;
}

TEST_P(WindowSystemTest, OwnPostsComeOutInOrderAndWakeEndsAWait) {
  auto system = open_system();
  ASSERT_TRUE(system);
  const WindowId window = system->create_window("Own", "Own", 0, 0, 100, 100);
  ASSERT_NE(window, 0u);
  WindowMessage m;
  EXPECT_FALSE(system->get_message(&m, 20)) << "nothing posted: a time-out";

  for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(system->post_message(window, 5000 + i, i, -1));
  for (uint32_t i = 0; i < 100; ++i) {
    m = next_message(*system);
    ASSERT_EQ(m.message, 5000 + i);
    ASSERT_EQ(m.wparam, i);
  }

  // From another thread wake() ends a wait without limit.
  auto blocked = get_message_in_thread(*system);
  system->wake();
  ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
  EXPECT_FALSE(blocked.get());

  // A wake before the call ends the next call, once, even with a message waiting.
  system->wake();
  ASSERT_TRUE(system->post_message(window, 7, 0, 0));
  EXPECT_FALSE(system->get_message(&m, kWait));
  EXPECT_EQ(next_message(*system).message, 7u);
}

TEST_P(WindowSystemTest, ShowHideAndDestroy) {
  auto hmi = open_system();
  auto head_unit = open_system();
  ASSERT_TRUE(hmi && head_unit);
  const WindowId window = hmi->create_window("Bar", "HHTaskBar", 0, 440, 800, 40);
  ASSERT_NE(window, 0u);
  EXPECT_FALSE(hmi->is_visible(window)) << "created hidden";
  hmi->show(window, true);
  EXPECT_TRUE(hmi->is_visible(window));
  EXPECT_TRUE(head_unit->is_visible(window));
  // Another client may hide and show it (the head unit hides the task bar).
  head_unit->show(window, false);
  EXPECT_FALSE(hmi->is_visible(window));
  head_unit->set_topmost(window, 0, 0);
  head_unit->raise(window);
  head_unit->show(window, true);
  EXPECT_TRUE(hmi->is_visible(window));

  // Only its creator destroys it; then the loop hears message 2 and it is gone.
  head_unit->destroy_window(window);
  EXPECT_EQ(head_unit->find_window("HHTaskBar"), window);
  hmi->destroy_window(window);
  const WindowMessage m = next_message(*hmi);
  EXPECT_EQ(m.message, platform::kWmDestroy);
  EXPECT_EQ(m.window, window);
  EXPECT_EQ(head_unit->find_window("HHTaskBar"), 0u);
  EXPECT_FALSE(head_unit->post_message(window, 4245, 4, 0));
  EXPECT_FALSE(head_unit->is_visible(window));
  EXPECT_EQ(hmi->create_window("Bad", "Bad", 0, 0, 0, 10), 0u) << "empty size refused";
}

// Another program's windows by class name: an exact name or a prefix, case-sensitive,
// hidden windows included; each can then be hidden, shown and kept on top.
TEST_P(WindowSystemTest, OtherProgramsWindowsAreFoundByClass) {
  auto hmi = open_system();
  auto head_unit = open_system();
  ASSERT_TRUE(hmi && head_unit);
  const WindowId main = hmi->create_window("QivMarloMain", "Main", 0, 0, 100, 100);
  const WindowId message = hmi->create_window("QIVMARLOMESSAGE", "Message", 0, 0, 10, 10);
  const WindowId other = hmi->create_window("KslinkOther", "QivMarloTitle", 0, 0, 10, 10);
  ASSERT_TRUE(main != 0 && message != 0 && other != 0);
  hmi->show(main, true);

  struct Case {
    const char* name;
    bool prefix;
    std::vector<WindowId> expected;
  };
  const Case cases[] = {
      {"QivMarlo", true, {main}},
      {"QIVMARLO", true, {message}},
      {"QIVMARLOMESSAGE", false, {message}},
      {"QIVMARLOMESSAGE", true, {message}},
      {"QivMarlo", false, {}},
      {"QivMarloMainWindow", true, {}},
      {"qivmarlo", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.prefix ? " as prefix" : " exactly"));
    EXPECT_EQ(head_unit->find_windows_by_class(c.name, c.prefix), c.expected);
  }

  head_unit->show(main, false);
  EXPECT_FALSE(hmi->is_visible(main));
  head_unit->show(message, true);
  head_unit->keep_topmost(message);
  EXPECT_TRUE(hmi->is_visible(message));
  hmi->destroy_window(main);
  EXPECT_TRUE(head_unit->find_windows_by_class("QivMarlo", true).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, WindowSystemTest,
                         ::testing::Values(Backend::kHeadless, Backend::kX11),
                         [](const auto& info) {
                           return info.param == Backend::kX11 ? "X11" : "Headless";
                         });

// What only X11 has: pointer input from the server, the window manager's close request,
// a server that goes away.
class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KSLINK_REQUIRE_XVFB(xvfb_);
    system_ = WindowSystem::open_x11(xvfb_.display_name());
    ASSERT_NE(system_, nullptr);
    window_ = system_->create_window("Mirror", "QivMarloAssistant", 100, 50, 400, 300);
    ASSERT_NE(window_, 0u);
    system_->show(window_, true);
    display_ = XOpenDisplay(xvfb_.display_name().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  kslink::test::XvfbServer xvfb_;
  std::unique_ptr<WindowSystem> system_;
  WindowId window_ = 0;
  Display* display_ = nullptr;  // the test's own client: pointer, window manager
};

TEST_F(X11WindowTest, PointerInputArrivesAsTouchMessagesInWindowPixels) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  ASSERT_TRUE(XTestQueryExtension(display_, &event_base, &error_base, &major, &minor));
  // Screen positions; the window's origin is (100, 50).
  XTestFakeMotionEvent(display_, 0, 150, 110, 0);  // no button held: no message
  XTestFakeButtonEvent(display_, 1, True, 0);
  XTestFakeMotionEvent(display_, 0, 170, 130, 0);
  XTestFakeMotionEvent(display_, 0, 90, 40, 0);  // dragged out past the corner
  XTestFakeButtonEvent(display_, 1, False, 0);
  XTestFakeButtonEvent(display_, 3, True, 0);  // other buttons are no touch
  XTestFakeButtonEvent(display_, 3, False, 0);
  XSync(display_, False);

  struct Expected {
    uint32_t message;
    int x;
    int y;
  };
  const Expected expected[] = {
      {platform::kWmLButtonDown, 50, 60},
      {platform::kWmMouseMove, 70, 80},
      {platform::kWmMouseMove, -10, -10},
      {platform::kWmLButtonUp, -10, -10},
  };
  for (const Expected& e : expected) {
    const WindowMessage m = next_message(*system_);
    EXPECT_EQ(m.window, window_);
    EXPECT_EQ(m.message, e.message);
    EXPECT_EQ(platform::pointer_x(m.lparam), e.x) << m.message;
    EXPECT_EQ(platform::pointer_y(m.lparam), e.y) << m.message;
  }
  WindowMessage m;
  EXPECT_FALSE(system_->get_message(&m, 50)) << "message " << m.message;
}

TEST_F(X11WindowTest, WindowManagerCloseRequestIsMessage16) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  XSendEvent(display_, window_, False, NoEventMask, &event);
  XSync(display_, False);
  const WindowMessage m = next_message(*system_);
  EXPECT_EQ(m.message, platform::kWmClose);
  EXPECT_EQ(m.window, window_);
}

// Another client (or a window manager) resizing the window: a size message with the new
// size, so that the window's user can follow it.
TEST_F(X11WindowTest, ResizeArrivesAsSizeMessage) {
  XMoveWindow(display_, window_, 120, 60);  // a move alone is no message
  XResizeWindow(display_, window_, 200, 120);
  XSync(display_, False);
  const WindowMessage m = next_message(*system_);
  EXPECT_EQ(m.message, platform::kWmSize);
  EXPECT_EQ(m.window, window_);
  EXPECT_EQ(platform::size_width(m.lparam), 200);
  EXPECT_EQ(platform::size_height(m.lparam), 120);
}

// Kept on top without moving: a hidden window gets _NET_WM_STATE_ABOVE for the window
// manager to read when it is mapped; a shown one stays where it is.
TEST_F(X11WindowTest, KeepTopmostNeitherMovesNorSizes) {
  const WindowId hidden = system_->create_window("QivMarloHidden", "Hidden", 30, 40, 50, 60);
  ASSERT_NE(hidden, 0u);
  system_->keep_topmost(hidden);
  system_->keep_topmost(window_);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display_, hidden, XInternAtom(display_, "_NET_WM_STATE", False), 0,
                               8, False, XA_ATOM, &type, &format, &count, &after, &data),
            Success);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(reinterpret_cast<const Atom*>(data)[0],
            XInternAtom(display_, "_NET_WM_STATE_ABOVE", False));
  XFree(data);
  for (const auto& [window, x, y, width, height] :
       {std::tuple{hidden, 30, 40, 50u, 60u}, std::tuple{window_, 100, 50, 400u, 300u}}) {
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(display_, window, &attributes), 0);
    EXPECT_EQ(attributes.x, x);
    EXPECT_EQ(attributes.y, y);
    EXPECT_EQ(static_cast<unsigned>(attributes.width), width);
    EXPECT_EQ(static_cast<unsigned>(attributes.height), height);
  }
  EXPECT_TRUE(system_->is_visible(window_));
  EXPECT_FALSE(system_->is_visible(hidden));
}

TEST_F(X11WindowTest, LostServerEndsTheLoopWithoutEndingTheProcess) {
  ASSERT_NE(system_->native_display(), nullptr);
  auto blocked = get_message_in_thread(*system_);
  XCloseDisplay(display_);
  display_ = nullptr;
  xvfb_.kill();
  ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_TRUE(system_->connection_lost());
  EXPECT_EQ(system_->create_window("c", "t", 0, 0, 10, 10), 0u);
  EXPECT_FALSE(system_->post_message(window_, 1, 0, 0));
  EXPECT_EQ(system_->find_window("QivMarloAssistant"), 0u);

  // From now on the loop waits for wake() (or its time-out) only.
  auto later = get_message_in_thread(*system_);
  system_->wake();
  ASSERT_EQ(later.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
  EXPECT_FALSE(later.get());
  system_.reset();
}

// KSLINK_WINDOW and DISPLAY choose the back end.
TEST(WindowSystemOpenTest, EnvironmentChoosesTheBackEnd) {
  kslink::test::XvfbServer xvfb;
  KSLINK_REQUIRE_XVFB(xvfb);
  enum Result { kHeadless, kX11, kNone };
  struct Case {
    const char* window;  // KSLINK_WINDOW
    std::string display;
    Result expected;
  };
  const Case cases[] = {
      {"", xvfb.display_name(), kX11},
      {"", "", kHeadless},
      {"", ":999", kHeadless},  // a display that cannot be opened
      {"headless", xvfb.display_name(), kHeadless},
      {"x11", xvfb.display_name(), kX11},
      {"x11", "", kNone},
  };
  kslink::test::IpcTestEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("KSLINK_WINDOW=") + c.window + " DISPLAY=" + c.display);
    env.set("KSLINK_WINDOW", c.window);
    env.set("DISPLAY", c.display);
    const auto system = WindowSystem::open();
    const Result got = system == nullptr ? kNone : system->headless() ? kHeadless : kX11;
    EXPECT_EQ(got, c.expected);
  }
}

// Waiting for the display the environment wants: ready once it opens, at once when no
// display is wanted, bounded by the time-out and cut short by the stop event (which is
// left set for its other waiters).
TEST(WindowSystemOpenTest, WaitForTheDisplayEndsReadyTimedOutOrStopped) {
  kslink::test::XvfbServer xvfb;
  KSLINK_REQUIRE_XVFB(xvfb);
  kslink::test::IpcTestEnv env;
  platform::Event stop(true);
  using platform::DisplayWait;
  struct Case {
    const char* window;
    std::string display;
    int timeout_ms;
    bool stopped;
    DisplayWait expected;
  } cases[] = {
      {"", xvfb.display_name(), 0, false, DisplayWait::kReady},
      {"x11", xvfb.display_name(), platform::kWaitInfinite, false, DisplayWait::kReady},
      {"", "", platform::kWaitInfinite, false, DisplayWait::kNotWanted},
      {"headless", xvfb.display_name(), platform::kWaitInfinite, false, DisplayWait::kNotWanted},
      {"", ":999", 150, false, DisplayWait::kTimedOut},
      {"x11", "", 150, false, DisplayWait::kTimedOut},
      {"", ":999", platform::kWaitInfinite, true, DisplayWait::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("KSLINK_WINDOW=") + c.window + " DISPLAY=" + c.display);
    env.set("KSLINK_WINDOW", c.window);
    env.set("DISPLAY", c.display);
    if (c.stopped) stop.set();
    EXPECT_EQ(platform::wait_for_display(c.timeout_ms, &stop, 20), c.expected);
    EXPECT_EQ(stop.wait(0), c.stopped);
    stop.reset();
  }
  // A stop set from another thread, before or during the wait, ends it without waiting
  // out the pause between two tries.
  env.set("KSLINK_WINDOW", "x11");
  env.set("DISPLAY", ":999");
  std::thread stopper([&] { stop.set(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::wait_for_display(platform::kWaitInfinite, &stop, 10000),
            DisplayWait::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  stopper.join();
}

}  // namespace
