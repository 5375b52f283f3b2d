// A simulated phone linked through StartHUMain on the headless window: the picture drawn,
// the window shown and hidden, touches and bar buttons reaching the phone, the pages, and
// the session's end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/hu_touch_map.h"
#include "platform/named_event.h"
#include "tests/hu/hu_fixture.h"

namespace hutest {
namespace {

using phonesim::PhoneKey;
using phonesim::PhoneTouch;

class HuLinkTest : public HuTest {
 protected:
  // Where the window point lands on the phone, by the same mapping the window uses.
  static std::pair<int, int> mapped(int x, int y) {
    uint32_t sw = 0, sh = 0, orientation = 0, direction = 0;
    kl_get_video_info(nullptr, nullptr, &sw, &sh, &orientation, &direction);
    hu::TouchGeometry g;
    g.screen_width = static_cast<int>(sw);
    g.screen_height = static_cast<int>(sh);
    g.orientation = static_cast<int>(orientation);
    g.direction = static_cast<int>(direction);
    int px = -1, py = -1;
    EXPECT_TRUE(hu::map_window_point(g, x, y, &px, &py)) << x << "," << y;
    return {px, py};
  }

  void tap(int x, int y) {
    pointer(platform::kWmLButtonDown, x, y);
    pointer(platform::kWmLButtonUp, x, y);
  }

  bool wait_touches(size_t n) {
    return eventually([&] { return phone_->touches().size() >= n; });
  }

  // Taps the handle and waits until the bar is open.
  void open_bar() {
    tap(10, 230);
    ASSERT_TRUE(eventually([] { return hu::state().ui.bar_open(); })) << log_text();
  }

  platform::WindowId make_hmi_window() {
    const platform::WindowId hmi = ws_->create_window("HMI", "Grenvil UI", 0, 0, 800, 480);
    EXPECT_NE(hmi, 0u);
    return hmi;
  }
  bool hmi_got(uint32_t message) {
    return eventually([&] {
      const auto list = hmi_messages();
      return std::any_of(list.begin(), list.end(),
                         [&](const auto& m) { return m.message == message; });
    });
  }
};

// Whether the drawn window's left edge (where a portrait phone leaves a black band unless
// the picture is stretched) showed anything, read back after each draw.
struct LeftEdge {
  std::atomic<int> frames{0};
  std::atomic<bool> lit{false};
};
void read_left_edge(AmaVideoRender* render, int, int height, void* context) {
  auto* edge = static_cast<LeftEdge*>(context);
  std::vector<uint8_t> column(static_cast<size_t>(height) * 4);
  if (ama_video_render_read_back(render, 5, 0, 1, height, column.data()) != 0) return;
  for (size_t i = 0; i < column.size(); i += 4) {
    if (column[i] != 0 || column[i + 1] != 0 || column[i + 2] != 0) edge->lit = true;
  }
  ++edge->frames;
}

// Whether the left edge of a few drawn frames showed anything.
bool left_edge_lit() {
  LeftEdge edge;
  hu_set_frame_drawn_hook(read_left_edge, &edge);
  EXPECT_TRUE(eventually([&] { return edge.frames.load() >= 5; }));
  hu_set_frame_drawn_hook(nullptr, nullptr);
  return edge.lit.load();
}

class HuStretchTest : public HuLinkTest {
 protected:
  HuStretchTest() { extra_conf = "[app_hu]\ntensile_display=1\n"; }
};

TEST_F(HuLinkTest, PortraitPictureIsLetterboxed) {
  link_phone();
  EXPECT_FALSE(left_edge_lit());
}

TEST_F(HuStretchTest, StretchedPictureFillsTheWindow) {
  link_phone();
  EXPECT_TRUE(left_edge_lit());
}

TEST_F(HuLinkTest, LockedPhoneIsAskedToUnlockAtLinkIn) {
  link_phone();
  platform::NamedEvent home;
  ASSERT_TRUE(home.open("Notify_MarloLink_To_Main_Home_Menu_Event"));
  hu::hu_clear_recorded_notices();
  ASSERT_EQ(phone_->send_lock_screen_request(1), 0);
  EXPECT_TRUE(home.wait(5000));
  ASSERT_TRUE(hu::hu_wait_notice(11, 0, 5000));

  post(hu::kMsgLinkControl, 4, 0);
  EXPECT_TRUE(eventually([&] {
    for (const auto& b : phone_->received_control_blocks()) {
      if (b[71] == 4 && b[75] == 2) return true;  // lock-screen request, value 2
    }
    return false;
  }));
  EXPECT_TRUE(hu::hu_wait_notice(10, 0, 10000)) << log_text();
  EXPECT_TRUE(ws_->is_visible(window_));
  EXPECT_EQ(hu::state().lock_latch.load(), 0);
}

TEST_F(HuLinkTest, LinkedPhoneIsDrawnInTheShownWindow) {
  link_phone();
  const auto notices = hu::hu_recorded_notices();
  const auto pos = [&](int n) {
    return std::find_if(notices.begin(), notices.end(), [&](auto& p) { return p.first == n; }) -
           notices.begin();
  };
  EXPECT_LT(pos(5), pos(6));
  EXPECT_LT(pos(6), static_cast<long>(notices.size()));
  EXPECT_TRUE(ws_->is_visible(window_));
  EXPECT_TRUE(hu::state().render_created.load());
  EXPECT_EQ(hu::state().mirror_mode.load(), hu::kMirrorOn);
  const uint64_t drawn = hu::state().frames_drawn.load();
  EXPECT_TRUE(frames_drawn_beyond(drawn + 10));
  EXPECT_TRUE(log_has("fps"));

  // The phone app's messages reach the host side (the default sink frees them).
  const char text[] = "from the app";
  ASSERT_EQ(phone_->send_app_data({reinterpret_cast<const uint8_t*>(text), sizeof text}), 0);
  EXPECT_TRUE(eventually([&] { return log_has("MQ_HU2SDK_RECEIVE_DATA, app_msg_len = 13"); }));
  // And the head unit's reach the app.
  EXPECT_EQ(send_app_msg(text, sizeof text), 0);
  EXPECT_TRUE(phone_->wait_received_app_data(1, 10000));

  // The host switches mirroring off (the window hides at once) and on (with the next frame).
  hu::hu_clear_recorded_notices();
  handle_sdk_msg(2, 0);
  EXPECT_TRUE(hu::hu_wait_notice(11, 0, 0));
  EXPECT_FALSE(ws_->is_visible(window_));
  handle_sdk_msg(1, 0);
  EXPECT_TRUE(hu::hu_wait_notice(10, 0, 10000));
  EXPECT_TRUE(ws_->is_visible(window_));
}

TEST_F(HuLinkTest, NothingIsDrawnOnceTheWindowHasEnded) {
  link_phone();
  post(platform::kWmClose, 0, 0);
  ASSERT_TRUE(eventually([] { return hu_mirror_window() == 0; })) << log_text();
  // The link goes on presenting frames; none of them reaches the window that is gone.
  const uint64_t drawn = hu::state().frames_drawn.load();
  const uint64_t sent = phone_->frames_sent();
  ASSERT_TRUE(eventually([&] { return phone_->frames_sent() >= sent + 10; }));
  EXPECT_EQ(hu::state().frames_drawn.load(), drawn);
}

// A window closed while the phone is mirrored: the frames after it do not claim a window
// is shown; a window started again is shown by the next frame and drawn into.
TEST_F(HuLinkTest, ClosedWindowIsShownAgainOnlyWhenANewWindowCame) {
  link_phone();
  post(platform::kWmClose, 0, 0);
  ASSERT_TRUE(eventually([] { return hu_mirror_window() == 0; })) << log_text();
  hu::hu_clear_recorded_notices();
  const uint64_t sent = phone_->frames_sent();
  ASSERT_TRUE(eventually([&] { return phone_->frames_sent() >= sent + 5; }));
  ASSERT_TRUE(eventually([&] { return log_has("no mirror window to show"); })) << log_text();
  EXPECT_FALSE(hu::hu_wait_notice(10, 0, 0)) << "a window reported shown with none there";
  EXPECT_NE(hu::state().window_state.load(), hu::kWindowShown);

  ASSERT_EQ(CreareHUWindow(), 1) << log_text();
  window_ = hu_mirror_window();
  ASSERT_NE(window_, 0u);
  EXPECT_TRUE(hu::hu_wait_notice(10, 0, 10000));
  EXPECT_TRUE(ws_->is_visible(window_));
  EXPECT_TRUE(frames_drawn_beyond(hu::state().frames_drawn.load()));
}

// A draw that never returns (a display that went away during a swap) holds the draw lock;
// the window's end waits for it only so long, then ends the window without it.
struct StuckDraw {
  std::mutex mu;  // guards the flags
  std::condition_variable changed;
  bool entered = false, released = false;
};
void stick_in_draw(AmaVideoRender*, int, int, void* context) {
  auto* stuck = static_cast<StuckDraw*>(context);
  std::unique_lock<std::mutex> lock(stuck->mu);
  stuck->entered = true;
  stuck->changed.notify_all();
  stuck->changed.wait(lock, [&] { return stuck->released; });
}

TEST_F(HuLinkTest, WindowEndDoesNotWaitWithoutLimitForADrawThatHangs) {
  link_phone();
  hu::state().timings.draw_end_wait_ms = 100;
  StuckDraw stuck;
  hu_set_frame_drawn_hook(stick_in_draw, &stuck);
  {
    std::unique_lock<std::mutex> lock(stuck.mu);
    ASSERT_TRUE(
        stuck.changed.wait_for(lock, std::chrono::seconds(10), [&] { return stuck.entered; }));
  }
  post(platform::kWmClose, 0, 0);
  const bool ended = eventually([] { return hu_mirror_window() == 0; }, 5000);
  {
    std::lock_guard<std::mutex> lock(stuck.mu);
    stuck.released = true;
    stuck.changed.notify_all();
  }
  hu_set_frame_drawn_hook(nullptr, nullptr);
  EXPECT_TRUE(ended) << "the window's end waited for the draw";
  EXPECT_TRUE(log_has("a draw has not ended within 100 ms"));
}

TEST_F(HuLinkTest, TouchesReachThePhoneAtTheMappedPointsPastTheMoveThreshold) {
  link_phone();
  const auto down = mapped(400, 240), moved = mapped(410, 240);
  // One step at a time: the HID path sends the contact's latest state, so a move queued
  // behind its press could be folded into it.
  pointer(platform::kWmLButtonDown, 400, 240);
  ASSERT_TRUE(wait_touches(1));
  pointer(platform::kWmMouseMove, 409, 249);  // under 10 pixels in both: nothing
  pointer(platform::kWmMouseMove, 410, 240);
  ASSERT_TRUE(wait_touches(2));
  pointer(platform::kWmLButtonUp, 410, 240);
  ASSERT_TRUE(wait_touches(3));
  auto touches = phone_->touches();
  ASSERT_EQ(touches.size(), 3u);
  struct Expect {
    PhoneTouch::Kind kind;
    std::pair<int, int> at;
  };
  const Expect expected[] = {{PhoneTouch::Kind::kDown, down},
                             {PhoneTouch::Kind::kMove, moved},
                             {PhoneTouch::Kind::kUp, moved}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(touches[i].kind, expected[i].kind) << i;
    EXPECT_EQ(std::make_pair(touches[i].x, touches[i].y), expected[i].at) << i;
  }

  // A release outside the picture still releases the finger where it last was.
  pointer(platform::kWmLButtonDown, 400, 240);
  ASSERT_TRUE(wait_touches(4));
  pointer(platform::kWmLButtonUp, 20, 240);
  ASSERT_TRUE(wait_touches(5));
  touches = phone_->touches();
  EXPECT_EQ(touches[4].kind, PhoneTouch::Kind::kUp);
  EXPECT_EQ(std::make_pair(touches[4].x, touches[4].y), down);
  // A press outside the picture is not sent.
  tap(20, 240);
  sync_window();
  EXPECT_EQ(phone_->touches().size(), 5u);
}

TEST_F(HuLinkTest, TapOnTheHandleOpensTheBarInFourFramesAndAButtonSendsItsKey) {
  link_phone();
  link_in_to_handle();
  {
    std::lock_guard<std::mutex> lock(seen().mu);
    seen().overlay_widths.clear();
  }
  platform::NamedEvent click;
  ASSERT_TRUE(click.open("Navi_Click_Sound"));
  open_bar();
  EXPECT_TRUE(click.wait(5000));
  // The frames drawn since the tap show the bar growing in four steps.
  const int steps[] = {202, 314, 426, 540};
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(seen().mu);
    const auto& w = seen().overlay_widths;
    return std::search(w.begin(), w.end(), std::begin(steps), std::end(steps)) != w.end();
  }));
  EXPECT_TRUE(phone_->touches().empty());  // touches on the bar stay on the head unit

  // Button 2 (home) at x 180..270 of the open bar.
  const size_t keys = phone_->keys().size();
  tap(220, 240);
  EXPECT_TRUE(click.wait(5000));
  ASSERT_TRUE(eventually([&] { return phone_->keys().size() >= keys + 2; })) << log_text();
  const auto k = phone_->keys();
  EXPECT_EQ(k[keys].key, PhoneKey::Key::kHome);
  EXPECT_TRUE(k[keys].pressed);
  EXPECT_FALSE(k[keys + 1].pressed);
  // Button 4 (back) and button 3 (menu).
  tap(300, 240);
  ASSERT_TRUE(eventually([&] { return phone_->keys().size() >= keys + 4; }));
  tap(120, 240);
  ASSERT_TRUE(eventually([&] { return phone_->keys().size() >= keys + 6; }));
  EXPECT_EQ(phone_->keys()[keys + 2].key, PhoneKey::Key::kBack);
  EXPECT_EQ(phone_->keys()[keys + 4].key, PhoneKey::Key::kMenu);

  // Button 7 closes the bar.
  tap(30, 240);
  EXPECT_TRUE(eventually([] { return !hu::state().ui.bar_open(); }));
}

TEST_F(HuLinkTest, BarButtonsToggleLandscapeAndGoBackToTheHeadUnit) {
  link_phone();
  link_in_to_handle();
  open_bar();
  auto land_modes = [&] {
    std::vector<uint32_t> values;
    for (const auto& b : phone_->received_control_blocks()) {
      if (b[71] == 5 && b[68] == 0 && b[69] == 0 && b[70] == 0) values.push_back(b[75]);
    }
    return values;
  };
  tap(400, 240);  // button 6: landscape on
  ASSERT_TRUE(eventually([&] { return land_modes().size() == 1; }));
  tap(400, 240);  // and off again
  ASSERT_TRUE(eventually([&] { return land_modes().size() == 2; }));
  EXPECT_EQ(land_modes(), (std::vector<uint32_t>{1, 2}));

  platform::NamedEvent home;
  ASSERT_TRUE(home.open("Notify_MarloLink_To_Main_Home_Menu_Event"));
  hu::hu_clear_recorded_notices();
  tap(480, 240);  // button 5: back to the head unit
  EXPECT_TRUE(home.wait(5000));
  EXPECT_TRUE(hu::hu_wait_notice(11, 0, 5000));
  EXPECT_EQ(hu::state().mirror_mode.load(), hu::kMirrorOff);
  EXPECT_FALSE(ws_->is_visible(window_));
}

TEST_F(HuLinkTest, DraggedHandleMovesAndTheOpenBarClosesWhenIdle) {
  hu::state().timings.bar_idle_ms = 200;
  link_phone();
  link_in_to_handle();
  pointer(platform::kWmLButtonDown, 10, 230);
  pointer(platform::kWmMouseMove, 10, 270);
  pointer(platform::kWmMouseMove, 10, 310);
  pointer(platform::kWmLButtonUp, 10, 310);
  sync_window();
  EXPECT_FALSE(hu::state().ui.bar_animating());
  EXPECT_FALSE(hu::state().ui.bar_open());
  EXPECT_EQ(hu::state().ui.overlay().y, 480 - 68 - (206 + 80));

  tap(10, 310);
  ASSERT_TRUE(eventually([] { return hu::state().ui.bar_open(); }));
  EXPECT_TRUE(eventually([] { return !hu::state().ui.bar_open(); }, 5000));
  EXPECT_TRUE(eventually([] { return hu::state().ui.overlay().view_width == hu::kHandleWidth; }));
}

TEST_F(HuLinkTest, WarningPageBlocksTouchesUntilTheAppIsWhiteListed) {
  link_phone();
  link_in_to_handle();
  ASSERT_TRUE(platform::signal_named_event("MarloLink_International_Warning_ON"));
  ASSERT_TRUE(eventually([] { return hu::state().ui.warning_page_showing(); }));
  tap(400, 240);
  sync_window();
  EXPECT_TRUE(phone_->touches().empty());

  hu_set_mirror_app_allowed(1);
  EXPECT_FALSE(hu::state().ui.warning_page_showing());
  tap(400, 240);
  EXPECT_TRUE(wait_touches(2));

  hu_set_mirror_app_allowed(0);
  EXPECT_TRUE(hu::state().ui.warning_page_showing());
  ASSERT_TRUE(platform::signal_named_event("MarloLink_International_Warning_OFF"));
  EXPECT_TRUE(eventually([] { return !hu::state().ui.warning_page_showing(); }));
}

TEST_F(HuLinkTest, ReleaseWhileAPageShowsEndsTheTouchBegunBeforeIt) {
  link_phone();
  link_in_to_handle();
  auto warning = [&](bool on) {
    ASSERT_TRUE(platform::signal_named_event(on ? "MarloLink_International_Warning_ON"
                                                : "MarloLink_International_Warning_OFF"));
    ASSERT_TRUE(eventually([&] { return hu::state().ui.warning_page_showing() == on; }));
  };
  // A finger on the picture when the page comes up is still let go on the phone.
  pointer(platform::kWmLButtonDown, 400, 240);
  ASSERT_TRUE(wait_touches(1));
  warning(true);
  pointer(platform::kWmLButtonUp, 400, 240);
  ASSERT_TRUE(wait_touches(2)) << log_text();
  EXPECT_EQ(phone_->touches()[1].kind, PhoneTouch::Kind::kUp);
  EXPECT_EQ(std::make_pair(phone_->touches()[1].x, phone_->touches()[1].y), mapped(400, 240));
  warning(false);

  // A touch on the handle cut off by the page: the next tap on the picture reaches the phone
  // and does not open the bar.
  pointer(platform::kWmLButtonDown, 10, 230);
  sync_window();
  warning(true);
  pointer(platform::kWmLButtonUp, 10, 230);
  sync_window();
  warning(false);
  tap(400, 240);
  EXPECT_TRUE(wait_touches(4));
  EXPECT_FALSE(hu::state().ui.bar_animating() || hu::state().ui.bar_open());
}

TEST_F(HuLinkTest, LinkOutHidesTheWindowAndLinkInShowsItAgain) {
  make_hmi_window();
  link_phone();
  post(hu::kMsgLinkControl, 4, 0);  // link in: start page, then the handle
  EXPECT_TRUE(hmi_got(hu::kMsgMirrorStarted));
  EXPECT_TRUE(eventually([] { return hu::state().ui.overlay().view_width == hu::kHandleWidth; }));

  hu::hu_clear_recorded_notices();
  post(hu::kMsgLinkControl, 4, 1);
  ASSERT_TRUE(hu::hu_wait_notice(11, 0, 10000));
  EXPECT_FALSE(ws_->is_visible(window_));
  EXPECT_EQ(hu::state().mirror_mode.load(), hu::kMirrorOff);
  const uint64_t drawn = hu::state().frames_drawn.load();

  post(hu::kMsgLinkControl, 4, 0);
  ASSERT_TRUE(hu::hu_wait_notice(10, 0, 10000)) << log_text();
  EXPECT_TRUE(ws_->is_visible(window_));
  EXPECT_TRUE(frames_drawn_beyond(drawn));
}

TEST_F(HuLinkTest, LinkOutWinsOverALinkInStillWaitingForTheUnlock) {
  hu::state().timings.unlock_wait_ms = 300;
  link_phone();
  ASSERT_EQ(phone_->send_lock_screen_request(1), 0);  // the phone stays locked
  ASSERT_TRUE(eventually([] { return kl_get_screen_lock_state() == 1; }));
  post(hu::kMsgLinkControl, 4, 0);
  post(hu::kMsgLinkControl, 4, 1);
  sync_window();
  hu::HuState& s = hu::state();
  ASSERT_TRUE(eventually(
      [&] { return s.idle[hu::kWorkerLinkIn].wait(0) && s.idle[hu::kWorkerLinkOut].wait(0); }));
  EXPECT_EQ(s.mirror_mode.load(), hu::kMirrorOff);
  EXPECT_FALSE(ws_->is_visible(window_));
}

TEST_F(HuLinkTest, UnplugEndsTheSessionAndHidesTheWindow) {
  make_hmi_window();
  link_phone();
  hu::hu_clear_recorded_notices();
  phone_->unplug();
  EXPECT_TRUE(hu::hu_wait_notice(7, 5, 10000)) << log_text();  // no device
  EXPECT_TRUE(hu::hu_wait_notice(11, 0, 10000));
  EXPECT_TRUE(hmi_got(hu::kMsgSessionEnded));
  EXPECT_FALSE(ws_->is_visible(window_));
  EXPECT_TRUE(log_has("MQ_SDK2HU_MIRROR_OFF111"));
}

}  // namespace
}  // namespace hutest
