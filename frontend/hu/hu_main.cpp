// The head unit's main: starts the link for an attached phone, the link's callbacks, the
// mirror mode and the sends to the phone app.
#include "frontend/hu/hu_main.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "frontend/hu/hu_audio.h"
#include "frontend/hu/hu_log.h"
#include "frontend/hu/hu_state.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_prepare.h"
#include "platform/named_event.h"

namespace hu {
namespace {

constexpr int kMaxAppMsgLength = 16384;
constexpr int kHeadUnitWidth = 800, kHeadUnitHeight = 480, kDisplayType = 4;

// Notices to the host.
enum {
  kNoticeStarted = 5,
  kNoticeConnected = 6,
  kNoticeProgress = 7,
  kNoticeDisconnected = 8,
  kNoticeError = 9,
  kNoticeShown = 10,
  kNoticeHidden = 11,
};

// The phone's preparation over ADB: the companion app chosen, installed or updated.
int default_prepare_phone(int vid, int pid, int audio) { return kl_aoa_init(vid, pid, audio); }

// Detail of a progress status -> the code of notice 7.
int progress_code(int detail) {
  switch (detail) {
    case 2:
      return 2;
    case 4:
      return 1;
    case 6:
      return 4;
    case 8:
      return 5;
    default:
      return 6;
  }
}

// Posts the mirror window's handle to the HMI (variant B) until it says it took it.
void offer_handle_to_hmi() {
  HuState& s = state();
  const auto [ws, window] = mirror_window_ref();
  for (int i = 0; i < 3 && !s.hmi_took_handle.load(); ++i) {
    // No wait comes before the first post, so at most three posts are made with two waits between
    // them; a stopping window ends the attempts at once.
    if (i > 0 && s.window_stop.wait(s.timings.handle_post_interval_ms.load())) return;
    post_to_hmi(kMsgMirrorHandle, window, 0);
  }
}

// Waits (bounded) until the button thread, the link-in and the link-out sequence have come
// to rest, so that none of them acts on the session that is ending.
void wait_workers_idle() {
  static constexpr const char* kNames[kWorkerCount] = {"button thread", "link-in sequence",
                                                       "link-out sequence"};
  HuState& s = state();
  for (int i = 0; i < kWorkerCount; ++i) {
    // Resetting a seen event makes the next session's end wait for a new one. The limit applies to
    // each worker in turn, so the delays of several stuck workers add up.
    if (s.idle[i].wait(s.timings.idle_wait_ms.load())) {
      s.idle[i].reset();
    } else {
      HU_LOG_W("%s did not come to rest within %d ms\n", kNames[i], s.timings.idle_wait_ms.load());
    }
  }
}

void connect_status_cbk(int status, int detail) {
  HuState& s = state();
  // The send functions test link_status, so only values below 5 are stored; the later ones lead to
  // notices without making the link look unconnected.
  if (status < 5) s.link_status = status;
  switch (status) {
    case KSLINK_STATUS_CONNECTED: {
      report_notice(kNoticeConnected);
      if (s.audio.load() == 1) audio_connected();
      if (s.variant_b.load()) offer_handle_to_hmi();
      if (s.mirror_mode.load() == kMirrorOff) {
        // Only the mode changes here: frame_data_cbk shows the window when a frame arrives, so no
        // empty window appears.
        if (cfg_int("global_cfg", "default_mirror_mode", 1) == 1) {
          s.mirror_mode = kMirrorOn;
          kl_set_video_suspend(0);
        }
      }
      break;
    }
    case KSLINK_STATUS_NORMAL_END:
      // The flag goes down before the exit action is set, so a thread woken by it finds the flag
      // already false. The host hears of the end only after the workers rest or their waits run
      // out.
      s.button_running = false;
      s.actions[kActionExit].set();
      wait_workers_idle();
      report_notice(kNoticeDisconnected);
      break;
    case KSLINK_STATUS_ABNORMAL_END:
      report_notice(kNoticeProgress, progress_code(detail));
      break;
    case 5:
      report_notice(12);
      break;
    case 6:
      report_notice(13);
      break;
    case 7:
      report_notice(14);
      break;
    case KSLINK_MIRROR_STATUS_ENABLE:
      report_notice(17);
      break;
    case KSLINK_MIRROR_STATUS_DISABLE:
      report_notice(18);
      break;
    default:
      HU_LOG_E("KSLINK_CONNECT_STATUS_CONNECTED_ERROR : %d\n", status);
      report_notice(kNoticeError);
      break;
  }
}

void screen_lock_status_cbk(int state_value) {
  HuState& s = state();
  if (state_value == 1) {
    // Repeated lock reports act once; the latch opens with an unlock report or when hu_main begins
    // a session.
    if (s.lock_latch.exchange(1) != 0) return;
    notify_hmi_home_menu();
    if (send_play_status_msg(0) == -1) HU_LOG_E("send_play_status_msg error.\n");
    // switch_mirror_mode acts on the stored mode, so the mode must be set first.
    s.mirror_mode = kMirrorOff;
    switch_mirror_mode();
    s.bar_activity.set();
    s.start_page_end.set();
    s.ui.start_closing(kAnimationSteps);
    s.ui.mark_idle(true);
  } else if (state_value == 2) {
    s.lock_latch = 0;
    s.screen_unlocked.set();
  }
}

// The buffer passes from the sink to the link and back through recv_app_msg, where the sink takes
// it over; the default sink frees it there.
void* malloc_app_msg(int length) {
  HU_LOG_I("get memory (len = %d)\n", length);
  return sink_alloc_app_msg(length);
}

void recv_app_msg(void* data, int length) {
  HU_LOG_I("MQ_HU2SDK_RECEIVE_DATA, app_msg_len = %d\n", length);
  sink_recv_app_msg(data, length);
}

}  // namespace

// Both are copied under one lock so that they belong together, and the shared pointer keeps the
// window system alive while the caller uses it unlocked.
std::pair<std::shared_ptr<platform::WindowSystem>, platform::WindowId> mirror_window_ref() {
  HuState& s = state();
  std::lock_guard<std::mutex> lock(s.window_mutex);
  return {s.ws, s.mirror_window};
}

bool post_to_hmi(uint32_t message, uint64_t wparam, int64_t lparam) {
  HuState& s = state();
  std::shared_ptr<platform::WindowSystem> ws;
  platform::WindowId hmi = 0;
  {
    std::lock_guard<std::mutex> lock(s.window_mutex);
    ws = s.ws;
    hmi = s.hmi_window;
  }
  if (!ws) return false;
  if (hmi == 0) {
    // The HMI may have started after the mirror window: look for it again.
    hmi = ws->find_window(s.variant_b.load() ? "RadioCommWindow" : "Grenvil UI");
    std::lock_guard<std::mutex> lock(s.window_mutex);
    // The search ran without the lock, so the window system may have been replaced meanwhile; a
    // handle found in the old one is not stored for the new one. A result of 0 makes the next call
    // search again.
    if (s.ws == ws) s.hmi_window = hmi;
  }
  if (hmi == 0) {
    HU_LOG_W("no HMI window for message %u\n", message);
    return false;
  }
  return ws->post_message(hmi, message, wparam, lparam);
}

void notify_hmi_home_menu() {
  if (state().variant_b.load()) {
    post_to_hmi(kMsgHomeMenu, 0, 0);
  } else {
    platform::signal_named_event("Notify_MarloLink_To_Main_Home_Menu_Event");
  }
}

void play_click_sound() {
  if (state().variant_b.load()) {
    post_to_hmi(kMsgClickSound, 0, 0);
  } else {
    platform::signal_named_event("Navi_Click_Sound");
  }
}

// Handlers given to atexit run in reverse order, interleaved with the destruction of statics, so
// where this is first called decides what still exists when DestroyHUWindow runs. Each site has
// its own flag and registers once.
void end_at_exit(std::once_flag& site) {
  std::call_once(site, [] { std::atexit(DestroyHUWindow); });
}

void set_hooks(HuHooks hooks) {
  HuState& s = state();
  std::lock_guard<std::mutex> lock(s.hooks_mutex);
  s.hooks = std::move(hooks);
}

HuHooks hooks_copy() {
  HuState& s = state();
  std::lock_guard<std::mutex> lock(s.hooks_mutex);
  return s.hooks;
}

// The session's end: the window hidden, control back to the monitor.
void clear_source_cbk(int restart) {
  HuState& s = state();
  HU_LOG_I("MQ_SDK2HU_MIRROR_OFF111\n");
  s.bar_activity.set();
  // A start page still waiting for its first frame ends with the session, not with the
  // next session's first frame.
  s.start_page_end.set();
  post_to_hmi(kMsgSessionEnded, 0, 0);
  s.mirror_mode = kMirrorOff;
  switch_mirror_mode();
  if (s.audio.load() == 1) audio_release();
  const HuMonitorHooks monitor = monitor_hooks();
  if (monitor.stop_accessory_timer != nullptr) {
    monitor.stop_accessory_timer();
  } else {
    HU_LOG_I("monitor: stop the accessory timer\n");
  }
  if (monitor.clear_hu_running != nullptr) {
    monitor.clear_hu_running();
  } else {
    HU_LOG_I("monitor: head unit no longer running\n");
  }
  // The search for a phone comes last, after the window, the sound and the running mark of the old
  // session are dealt with.
  if (restart == 1) {
    if (monitor.recheck_devices != nullptr) {
      monitor.recheck_devices();
    } else {
      HU_LOG_I("monitor: look for a phone again\n");
    }
  }
}

}  // namespace hu

using hu::HuState;
using hu::state;

// frame_data_cbk holds the same mutex while it runs the hook, so once this returns the former hook
// is neither running nor called again with its context. For the same reason a hook may not call
// this function.
void hu_set_frame_drawn_hook(HuFrameDrawnHook hook, void* context) {
  HuState& s = state();
  std::lock_guard<std::mutex> lock(s.frame_hook_mutex);
  s.frame_hook = hook;
  s.frame_hook_context = context;
}

// The raw pointer owns nothing: it stays valid only as long as the window system is held
// elsewhere.
platform::WindowSystem* hu_window_system() {
  HuState& s = state();
  std::lock_guard<std::mutex> lock(s.window_mutex);
  return s.ws.get();
}

uint64_t hu_mirror_window() {
  HuState& s = state();
  std::lock_guard<std::mutex> lock(s.window_mutex);
  return s.mirror_window;
}

extern "C" {

int StartHUMain(int vid, int pid) {
  HuState& s = state();
  s.vid = vid & 0xFFFF;
  s.pid = pid & 0xFFFF;
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(s.threads_mutex);
    // Taken out under the lock but joined outside it, so that threads_mutex is not held for as
    // long as the old hu_main runs. The join keeps two runs from setting up the shared state at
    // once.
    previous = std::move(s.main_thread);
  }
  if (previous.joinable()) previous.join();
  try {
    std::lock_guard<std::mutex> lock(s.threads_mutex);
    s.main_thread = std::thread([vid, pid] {
      hu::name_thread("main");
      hu_main(vid, pid);
    });
  } catch (const std::exception& e) {
    HU_LOG_E("hu_main thread not started: %s\n", e.what());
    return 0;
  }
  return 1;
}

int hu_main(int vid, int pid) {
  HuState& s = state();
  HU_LOG_I("HU start!\n");
  s.vid = 0;
  s.pid = 0;
  s.orientation = 90;
  // Session state is set anew before the callbacks below are registered, since they read and
  // change it; what an earlier session left would otherwise steer the first frames.
  s.ui.session_reset();
  s.first_frame_pending = true;
  s.frame_count = 0;
  s.linked_in = false;
  s.hmi_took_handle = false;
  s.lock_latch = 0;  // a phone that went away locked does not latch the next session

  s.vid = vid & 0xFFFF;
  s.pid = pid & 0xFFFF;
  s.audio = hu::cfg_string("global_cfg", "enable_usb_audio", "0", 1) == "1" ? 1 : 0;
  kl_set_landscape_mode(hu::cfg_int("app_hu", "landscape_mode", 0));
  s.stretch = hu::cfg_int("app_hu", "tensile_display", 0) == 1 ? 1 : 0;
  HU_LOG_I("[vid:%x, pid:%x]\n", static_cast<unsigned>(s.vid.load()),
           static_cast<unsigned>(s.pid.load()));

  hu::start_button_thread();

  kl_set_connect_status_cbk(hu::connect_status_cbk);
  kl_set_frame_callback(hu::frame_data_cbk);
  kl_set_app_msg_cbk(hu::malloc_app_msg, hu::recv_app_msg);
  kl_set_clear_source_cbk(hu::clear_source_cbk);
  kl_set_screen_lock_cbk(hu::screen_lock_status_cbk);
  kl_set_upgrade_msg_cbk(hu::malloc_upgrade_msg, hu::recv_upgrade_msg);
  kl_set_clear_source_cbk(hu::clear_source_cbk);
  kl_set_upgrade_req_cbk(hu::upgrade_request_cbk);
  static std::once_flag exit_site;
  hu::end_at_exit(exit_site);  // the link's objects exist now: the head unit ends before them

  if (s.audio.load() == 1) hu::audio_setup();
  kl_set_screen_param(hu::kHeadUnitWidth, hu::kHeadUnitHeight, hu::kDisplayType, 0);
  hu::report_notice(hu::kNoticeStarted);

  const hu::HuHooks hooks = hu::hooks_copy();
  // A hook replaces the default preparation entirely. A result other than 0 ends here before
  // kl_aoa_start, so no link is started.
  const int prepared = hooks.prepare_phone ? hooks.prepare_phone(vid, pid, s.audio.load())
                                           : hu::default_prepare_phone(vid, pid, s.audio.load());
  if (prepared != 0) {
    HU_LOG_E("kl_aoa_init error\n");
    return 0;
  }
  if (kl_aoa_start(vid, pid, s.audio.load()) != 0) HU_LOG_E("kl_aoa_start error\n");
  return 0;
}

int send_app_msg(const void* data, int length) {
  // The length is judged before the link: 16385 bytes give 3 even with no phone, while 16384 go
  // on. Further results are 0 for sent, 1 for failed, 2 when the link answers -7, and -1 when not
  // connected.
  if (length > hu::kMaxAppMsgLength) return 3;
  if (state().link_status.load() != KSLINK_STATUS_CONNECTED) {
    HU_LOG_W("kslink not connected.\n");
    return -1;
  }
  if (length < 0 || (data == nullptr && length > 0)) {
    HU_LOG_E("KS_SEND_RESULT_FAIL : %d\n", -1);
    return 1;
  }
  const int ret = kl_send_app_data_block_alignment(static_cast<const uint8_t*>(data), length);
  if (ret == 0) return 0;
  if (ret == -7) return 2;
  HU_LOG_E("KS_SEND_RESULT_FAIL : %d\n", ret);
  return 1;
}

// A result of -1 means only that the link is not connected. A timeout or a failed request is
// logged and still gives 0, so callers cannot learn of it from the result.
int send_play_status_msg(int status) {
  if (state().link_status.load() != KSLINK_STATUS_CONNECTED) {
    HU_LOG_W("kslink not connected.\n");
    return -1;
  }
  const int ret = kl_send_playstatus_req(status);
  if (ret == 0) {
    HU_LOG_I("send_play_status_msg:%d ok\n", status);
  } else if (ret == -7) {
    HU_LOG_W("send_play_status_msg:%d timeout\n", status);
  } else {
    HU_LOG_E("send_play_status_msg:%d fail : %d\n", status, ret);
  }
  return 0;
}

int send_receive_ok(void) {
  if (state().link_status.load() != KSLINK_STATUS_CONNECTED) {
    HU_LOG_W("kslink not connected.\n");
    return -1;
  }
  return kl_send_process_ret(0);
}

// Brings the window in line with mirror_mode. It is called from the frame handler and from several
// callbacks, so mirror_mutex makes one change finish before the next; when the window already
// matches, nothing is done and no second notice goes out.
void switch_mirror_mode(void) {
  HuState& s = state();
  std::lock_guard<std::mutex> lock(s.mirror_mutex);
  const auto [ws, window] = hu::mirror_window_ref();
  const int mode = s.mirror_mode.load();
  const int shown = s.window_state.load();
  if (mode == hu::kMirrorOff && shown != hu::kWindowHidden) {
    const platform::WindowId task_bar = ws ? ws->find_window("HHTaskBar") : 0;
    if (s.video_suspended.load() == 0) {
      s.video_suspended = 1;
      kl_set_video_suspend(1);
    }
    HU_LOG_I("ShowWindow(hwnd, SW_HIDE);\n");
    if (ws && window != 0) ws->show(window, false);
    if (ws && task_bar != 0) ws->show(task_bar, true);  // the head unit's own screen again
    s.window_state = hu::kWindowHidden;
    hu::report_notice(hu::kNoticeHidden);
  } else if (mode == hu::kMirrorOn && shown != hu::kWindowShown) {
    if (!ws || window == 0) {
      // Nothing to show (the window was closed, or has not come yet): the window stays
      // unshown, so that the next frame after a window comes shows it.
      HU_LOG_D("no mirror window to show\n");
      return;
    }
    const platform::WindowId task_bar = ws->find_window("HHTaskBar");
    // Only the flag is cleared, so that the next hiding suspends the video again;
    // connect_status_cbk and handle_sdk_msg ask the link to resume when they set the mode on.
    s.video_suspended = 0;
    HU_LOG_I("work area: (0, 0, %d, %d)\n", s.window_width.load(), s.window_height.load());
    HU_LOG_I("ShowWindow(hwnd, SW_RESTORE);\n");
    ws->show(window, true);
    if (task_bar != 0) ws->show(task_bar, false);
    ws->raise(window);
    if (s.variant_b.load()) ws->set_topmost(window, 0, 0);
    s.window_state = hu::kWindowShown;
    hu::report_notice(hu::kNoticeShown);
  }
}

void handle_sdk_msg(int command, int size) {
  HuState& s = state();
  HU_LOG_I("mq_cmd = %d Rev data Size=%d\n", command, size);
  switch (command) {
    case 0:
      HU_LOG_I("MQ_SDK2HU_UNKNOWN\n");
      break;
    case 1:
      HU_LOG_I("MQ_SDK2HU_MIRROR_ON\n");
      // With no connection the mode stays as it was. Switching on leaves the window to the next
      // frame, while switching off, below, goes ahead even if the phone was not told and hides the
      // window at once.
      if (send_play_status_msg(1) == -1) break;
      s.mirror_mode = hu::kMirrorOn;
      kl_set_video_suspend(0);
      break;
    case 2:
      HU_LOG_I("MQ_SDK2HU_MIRROR_OFF\n");
      if (send_play_status_msg(0) != 0) HU_LOG_E("send_play_status_msg error.\n");
      s.mirror_mode = hu::kMirrorOff;
      switch_mirror_mode();
      break;
    case 3:
      HU_LOG_I("MQ_SDK2HU_SEND_DATA\n");
      break;
    case 4:
      HU_LOG_I("MQ_SDK2HU_RECEIVE_OK\n");
      send_receive_ok();
      break;
    default:
      HU_LOG_I("UNKNOWN\n");
      break;
  }
}

}  // extern "C"
