// The mirror window's workers: the button action thread, the bar's idle thread, the named
// events of the vehicle and the HMI, the link-in and link-out sequences and the start page.
#include <poll.h>

#include <array>
#include <exception>
#include <utility>

#include "frontend/hu/hu_log.h"
#include "frontend/hu/hu_main.h"
#include "frontend/hu/hu_state.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_event.h"
#include "platform/named_event.h"
#include "platform/poll_wait.h"

namespace hu {
namespace {

void press_and_release(int (*key)(int)) {
  key(1);
  key(0);
}

// Back to the head unit's home menu: mirroring off and the bar closed at once.
void back_to_head_unit() {
  HuState& s = state();
  notify_hmi_home_menu();
  if (send_play_status_msg(0) != 0) HU_LOG_E("send_play_status_msg error.\n");
  s.mirror_mode = kMirrorOff;
  switch_mirror_mode();
  s.bar_activity.set();
  s.ui.start_closing(1);
  s.ui.mark_idle(true);
}

void button_thread_main() {
  HuState& s = state();
  name_thread("button");
  s.idle[kWorkerButton].reset();
  std::array<platform::Event*, kActionCount> events{};
  for (int i = 0; i < kActionCount; ++i) events[static_cast<size_t>(i)] = &s.actions[i];
  while (s.button_running.load()) {
    const int result = platform::wait_any(events, platform::kWaitInfinite);
    HU_LOG_I("result = %d\n", result);
    switch (result) {
      case kActionMenuKey:
        press_and_release(kl_input_menu_key_event);
        break;
      case kActionHomeKey:
        press_and_release(kl_input_home_key_event);
        break;
      case kActionBackKey:
        press_and_release(kl_input_back_key_event);
        break;
      case kActionLandscape:
        kl_send_landmode_req(s.ui.toggle_landscape() == 1 ? 1 : 2);
        break;
      case kActionBackToHead:
        back_to_head_unit();
        break;
      default:
        break;
    }
    if (result == kActionExit || result < 0) break;
    // A pause between actions; the exit action cuts it short.
    if (s.actions[kActionExit].wait(s.timings.button_settle_ms.load())) break;
  }
  s.idle[kWorkerButton].set();
}

// The start page stays until the first frame was drawn and then a little longer; link out,
// a screen lock and the window's end cut it short.
void start_page_thread() {
  HuState& s = state();
  const int first = platform::wait_any({&s.first_frame, &s.start_page_end, &s.window_stop},
                                       platform::kWaitInfinite);
  if (first == 0) {
    platform::wait_any({&s.start_page_end, &s.window_stop}, s.timings.start_page_extra_ms.load());
  }
  s.ui.end_start_page();
}

}  // namespace

void start_button_thread() {
  HuState& s = state();
  stop_button_thread();
  for (auto& action : s.actions) action.reset();
  for (auto& idle : s.idle) idle.set();
  s.bar_activity.reset();
  std::lock_guard<std::mutex> lock(s.threads_mutex);
  s.button_running = true;
  try {
    s.button_thread = std::thread(button_thread_main);
  } catch (const std::exception& e) {
    s.button_running = false;
    HU_LOG_E("button thread not started: %s\n", e.what());
  }
}

void stop_button_thread() {
  HuState& s = state();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(s.threads_mutex);
    thread = std::move(s.button_thread);
    s.button_running = false;
  }
  if (!thread.joinable()) return;
  s.actions[kActionExit].set();
  thread.join();
}

void bar_idle_thread() {
  HuState& s = state();
  name_thread("bar-idle");
  for (;;) {
    const int result =
        platform::wait_any({&s.window_stop, &s.bar_activity}, s.timings.bar_idle_ms.load());
    if (result == 0) return;
    if (result == platform::kWaitTimeout && s.ui.bar_open()) {
      if (s.window_stop.wait(s.timings.bar_idle_close_delay_ms.load())) return;
      s.ui.start_closing(kAnimationSteps);
    }
    s.bar_activity.reset();
  }
}

void wait_link_status_thread() {
  HuState& s = state();
  name_thread("events");
  static constexpr const char* kNames[] = {
      "MarloLink_International_Warning_ON",
      "MarloLink_International_Warning_OFF",
      "MarloLink_International_Link_Launch_ON",
      "MarloLink_International_Link_Launch_OFF",
      "G_EVENT_USBWRAPPER_DETACH",
  };
  constexpr size_t kCount = std::size(kNames);
  std::array<platform::NamedEvent, kCount> events;
  std::array<pollfd, kCount + 1> fds{};
  for (size_t i = 0; i < kCount; ++i) {
    events[i].open(kNames[i]);
    fds[i] = {events[i].fd(), POLLIN, 0};
  }
  fds[kCount] = {s.window_stop.fd(), POLLIN, 0};
  for (;;) {
    for (auto& f : fds) f.revents = 0;
    if (platform::poll_retry(fds.data(), fds.size(), -1) < 0) {
      HU_LOG_E("named events: poll failed\n");
      return;
    }
    if (fds[kCount].revents != 0) return;
    for (size_t i = 0; i < kCount; ++i) {
      if (fds[i].revents == 0 || !events[i].try_consume()) continue;
      KSLINK_LOG_AT(KSLINK_LOG_LEVEL_INFO, "monitor", "AAAAAAAAAAAAAAAAAAAAresult = %d\n",
                    static_cast<int>(i));
      if (i == 0) {
        s.ui.warning_on();
      } else if (i == 1) {
        s.ui.warning_off();
      }
    }
  }
}

void link_in_sequence() {
  HuState& s = state();
  // The start page's events are reset before the page shows, so that the session's end,
  // told once the page is seen, is never lost to a later reset.
  if (s.ui.start_page_due()) {
    s.first_frame.reset();
    s.start_page_end.reset();
  }
  if (s.ui.begin_start_page()) {
    s.first_frame_pending = true;
    s.workers.start(start_page_thread);
  }
  if (kl_get_screen_lock_state() == 1) {
    kl_send_lockscreen_req(2);
    platform::wait_any({&s.screen_unlocked, &s.window_stop}, s.timings.unlock_wait_ms.load());
    // The session or the window may have ended while the phone was asked to unlock:
    // mirroring is not switched on for what is gone.
    if (s.link_status.load() != KSLINK_STATUS_CONNECTED || s.window_stop.wait(0)) {
      HU_LOG_W("link in abandoned: the session or the window ended meanwhile\n");
      s.idle[kWorkerLinkIn].set();
      return;
    }
  }
  post_to_hmi(kMsgMirrorStarted, 0, 0);
  if (send_play_status_msg(1) == -1) HU_LOG_E("send_play_status_msg error.\n");
  s.mirror_mode = kMirrorOn;
  kl_set_video_suspend(0);
  s.idle[kWorkerLinkIn].set();
}

void link_out_sequence() {
  HuState& s = state();
  if (send_play_status_msg(0) != 0) HU_LOG_E("send_play_status_msg error.\n");
  s.mirror_mode = kMirrorOff;
  switch_mirror_mode();
  s.idle[kWorkerLinkOut].set();
  s.bar_activity.set();
  s.start_page_end.set();
  s.ui.start_closing(1);
}

}  // namespace hu

extern "C" {

void hu_set_mirror_app_allowed(int allowed) { hu::state().ui.set_white_listed(allowed != 0); }

void vWhiteListStartPage(void) {
  // The white-list setter re-evaluates the page under the overlay lock; this entry point
  // re-applies the current flag for callers that changed it elsewhere.
  hu::state().ui.set_white_listed(hu::state().ui.white_listed());
}

}  // extern "C"
