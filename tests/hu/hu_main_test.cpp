// hu_main without a phone: the link's statuses as notices, the sends refused while not
// connected, the mirror mode, the screen lock, the HMI variants, the bounded wait at
// session end and the window's end.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/named_event.h"
#include "tests/hu/hu_fixture.h"
#include "upgrade/src/kslink_upg.h"

namespace hutest {
namespace {

class HuMainTest : public HuTest {
 protected:
  // hu_main whose phone preparation fails: the callbacks are registered, no session starts.
  void run_hu_main_without_phone() {
    hu::HuHooks hooks = hu::hooks_copy();
    hooks.prepare_phone = [](int, int, int) { return -1; };
    hu::set_hooks(hooks);
    EXPECT_EQ(hu_main(0x1234, 0x5678), 0);
  }
  static void status(int value, int detail) {
    kslink::session().callbacks.connect_status.load()(value, detail);
  }
  static void screen_lock(int value) { kslink::session().callbacks.screen_lock.load()(value); }
};

class HuVariantBTest : public HuMainTest {
 protected:
  HuVariantBTest() { extra_conf = "[certification]\nvehicle_type=X70\n"; }
};

TEST_F(HuMainTest, EachLinkStatusBecomesItsNotice) {
  run_hu_main_without_phone();
  EXPECT_TRUE(log_has("kl_aoa_init error"));
  EXPECT_TRUE(hu::hu_wait_notice(5, 0, 0));

  struct Case {
    int status, detail, notice, parameter;
  };
  const Case cases[] = {
      {2, 2, 7, 2},  {2, 4, 7, 1},  {2, 6, 7, 4},  {2, 8, 7, 5},  {2, 3, 7, 6},
      {2, 0, 7, 6},  {5, 0, 12, 0}, {6, 0, 13, 0}, {7, 0, 14, 0}, {9, 4, 17, 0},
      {8, 4, 18, 0}, {4, 0, 9, 0},  {42, 0, 9, 0}, {1, 0, 6, 0},  {3, 1, 8, 0},
  };
  for (const Case& c : cases) {
    hu::hu_clear_recorded_notices();
    status(c.status, c.detail);
    const std::vector<std::pair<int, int>> expected = {{c.notice, c.parameter}};
    EXPECT_EQ(hu::hu_recorded_notices(), expected)
        << "status " << c.status << " detail " << c.detail;
  }
  EXPECT_TRUE(log_has("KSLINK_CONNECT_STATUS_CONNECTED_ERROR : 42"));
}

TEST_F(HuMainTest, ConnectSwitchesMirroringOnByTheDefaultMode) {
  run_hu_main_without_phone();
  EXPECT_EQ(hu::state().mirror_mode.load(), hu::kMirrorOff);
  status(1, 0);
  EXPECT_EQ(hu::state().link_status.load(), 1);
  EXPECT_EQ(hu::state().mirror_mode.load(), hu::kMirrorOn);
  // Statuses of 5 and above leave the link status alone.
  status(9, 4);
  EXPECT_EQ(hu::state().link_status.load(), 1);
}

TEST_F(HuMainTest, SendsAreRefusedWhileNotConnected) {
  run_hu_main_without_phone();
  std::vector<uint8_t> data(16385, 0x5A);
  EXPECT_EQ(send_app_msg(data.data(), 16385), 3);
  EXPECT_EQ(send_app_msg(data.data(), 16384), -1);
  EXPECT_EQ(send_play_status_msg(1), -1);
  EXPECT_EQ(send_receive_ok(), -1);
  handle_sdk_msg(1, 0);  // MIRROR_ON
  EXPECT_EQ(hu::state().mirror_mode.load(), hu::kMirrorOff);
  EXPECT_TRUE(log_has("MQ_SDK2HU_MIRROR_ON"));
  EXPECT_TRUE(log_has("kslink not connected."));
  EXPECT_TRUE(hu::hu_recorded_notices() == (std::vector<std::pair<int, int>>{{5, 0}}));
}

TEST_F(HuMainTest, FrameWhileMirroringIsOffIsNotDrawn) {
  run_hu_main_without_phone();
  std::vector<uint8_t> frame(8 * 4 * 2, 0);
  hu::frame_data_cbk(0, 0, 8, 4, 3, frame.data(), static_cast<int>(frame.size()));
  EXPECT_FALSE(hu::state().render_created.load());
  EXPECT_EQ(hu::state().frames_drawn.load(), 0u);
  EXPECT_FALSE(ws_->is_visible(window_));
}

TEST_F(HuMainTest, MirrorOffHidesTheWindowOnceAndReportsIt) {
  const platform::WindowId task_bar = ws_->create_window("TASKBAR", "HHTaskBar", 0, 440, 800, 40);
  ws_->show(task_bar, true);
  run_hu_main_without_phone();
  hu::state().mirror_mode = hu::kMirrorOn;
  switch_mirror_mode();
  EXPECT_TRUE(ws_->is_visible(window_));
  EXPECT_FALSE(ws_->is_visible(task_bar));
  switch_mirror_mode();  // already shown: nothing
  hu::state().mirror_mode = hu::kMirrorOff;
  switch_mirror_mode();
  switch_mirror_mode();
  EXPECT_FALSE(ws_->is_visible(window_));
  EXPECT_TRUE(ws_->is_visible(task_bar));
  const std::vector<std::pair<int, int>> expected = {{5, 0}, {10, 0}, {11, 0}};
  EXPECT_EQ(hu::hu_recorded_notices(), expected);
}

TEST_F(HuMainTest, ScreenLockSendsTheDriverHomeOnceUntilUnlocked) {
  run_hu_main_without_phone();
  platform::NamedEvent home;
  ASSERT_TRUE(home.open("Notify_MarloLink_To_Main_Home_Menu_Event"));
  hu::state().mirror_mode = hu::kMirrorOn;
  switch_mirror_mode();
  screen_lock(1);
  EXPECT_TRUE(home.wait(5000));
  EXPECT_EQ(hu::state().mirror_mode.load(), hu::kMirrorOff);
  EXPECT_FALSE(ws_->is_visible(window_));
  screen_lock(1);  // latched: nothing again
  EXPECT_FALSE(home.wait(0));
  screen_lock(2);
  EXPECT_TRUE(hu::state().screen_unlocked.wait(0));
  screen_lock(1);
  EXPECT_TRUE(home.wait(5000));
  // A session that ended locked does not latch the next one.
  run_hu_main_without_phone();
  screen_lock(1);
  EXPECT_TRUE(home.wait(5000));
}

TEST_F(HuMainTest, SessionEndEndsAStartPageStillWaitingForItsFirstFrame) {
  run_hu_main_without_phone();
  status(1, 0);
  post(hu::kMsgLinkControl, 4, 0);
  ASSERT_TRUE(eventually([] { return hu::state().ui.start_page_showing(); }));
  // No frame came; the session ends. A start page left waiting would end a later session's
  // start page with that session's first frame.
  kslink::session().callbacks.clear_source.load()(0);
  EXPECT_TRUE(eventually([] { return !hu::state().ui.start_page_showing(); }, 5000));
}

TEST_F(HuMainTest, LinkInWaitingForTheUnlockDoesNotTurnMirroringOnAfterTheSessionEnded) {
  run_hu_main_without_phone();
  hu::state().timings.unlock_wait_ms = 1000;
  status(1, 0);
  kslink::session().screen_lock_state = 1;  // the phone is locked and stays so
  post(hu::kMsgLinkControl, 4, 0);
  sync_window();
  kslink::session().callbacks.clear_source.load()(0);
  status(3, 1);  // returns once the link-in sequence has come to rest
  kslink::session().screen_lock_state = 0;
  EXPECT_FALSE(log_has("link-in sequence did not come to rest"));
  EXPECT_EQ(hu::state().mirror_mode.load(), hu::kMirrorOff);
}

TEST_F(HuMainTest, SessionEndWaitsBoundedForAWorkerThatDoesNotComeToRest) {
  run_hu_main_without_phone();
  hu::state().timings.idle_wait_ms = 50;
  hu::state().idle[hu::kWorkerLinkIn].reset();  // a link-in sequence that never ends
  status(3, 1);
  EXPECT_TRUE(hu::hu_wait_notice(8, 0, 0));
  EXPECT_TRUE(log_has("link-in sequence did not come to rest"));
  EXPECT_FALSE(log_has("button thread did not come to rest"));
}

TEST_F(HuMainTest, DestroyEndsEveryThreadAndMayBeCalledTwice) {
  run_hu_main_without_phone();  // starts the button thread too
  // The window, bar idle, named-event and button threads.
  EXPECT_TRUE(eventually([] { return head_unit_threads() >= 4; }));
  DestroyHUWindow();
  DestroyHUWindow();
  EXPECT_EQ(hu_mirror_window(), 0u);
  EXPECT_EQ(head_unit_threads(), 0);
  // The window starts again afterwards.
  ASSERT_EQ(CreareHUWindow(), 1);
  EXPECT_NE(hu_mirror_window(), 0u);
}

TEST_F(HuMainTest, ClosedWindowEndsItsThreadsAndStartsAgain) {
  post(platform::kWmClose, 0, 0);
  ASSERT_TRUE(eventually([] { return hu_mirror_window() == 0; }));
  EXPECT_TRUE(eventually([&] { return log_has("cleanup!") && head_unit_threads() == 0; }));
  ASSERT_EQ(CreareHUWindow(), 1);
  EXPECT_NE(hu_mirror_window(), 0u);
}

TEST_F(HuMainTest, ProcessEndWithoutDestroyEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run_hu_main_without_phone();
        unlink_queues();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HuMainTest, UpgradeChannelEventsReachTheHeadUnit) {
  run_hu_main_without_phone();
  EXPECT_TRUE(log_has("exit kl_upg_init!"));
  hu::state().mirror_mode = hu::kMirrorOn;
  switch_mirror_mode();
  // The upgrade program asks the head unit to exit: the session's resources go.
  KslinkUpgMsgHandle(UPG_CHARACTER_HU, UPG_EVENT_TYPE_HU_EXIT_BEGIN, 0);
  EXPECT_TRUE(log_has("MQ_SDK2HU_MIRROR_OFF111"));
  EXPECT_TRUE(hu::hu_wait_notice(11, 0, 0));
  EXPECT_FALSE(ws_->is_visible(window_));
  KslinkUpgMsgHandle(UPG_CHARACTER_HU, 21, 0);
  EXPECT_TRUE(log_has("kl_upg_upgrade_event_callback_func error, upg_event = 21!"));
}

TEST_F(HuVariantBTest, ConnectOffersTheWindowHandleUntilTheHmiTakesIt) {
  ASSERT_NE(ws_->create_window("HMI", "RadioCommWindow", 0, 0, 800, 480), 0u);
  run_hu_main_without_phone();
  status(1, 0);
  auto handles = [&] {
    int n = 0;
    for (const auto& m : hmi_messages()) {
      if (m.message == hu::kMsgMirrorHandle && m.wparam == window_) ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return handles() == 3; })) << handles();

  // Once the HMI has taken the handle, nothing more is posted.
  run_hu_main_without_phone();
  sync_window();
  status(1, 0);
  sync_window();
  EXPECT_EQ(handles(), 3);
}

}  // namespace
}  // namespace hutest
