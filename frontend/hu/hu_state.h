// The head unit's state: one process-wide object behind hu_main.h's functions.
//
// Threads, and who owns each:
//   window thread       started by CreareHUWindow, joined by DestroyHUWindow (it ends
//                       when the message loop ends: close, destroy, or wake()).
//   hu_main thread      one per StartHUMain; the next StartHUMain and DestroyHUWindow join
//                       it (it only sets up and starts the link, then returns).
//   button thread       started by hu_main; stopped by its running flag and the exit
//                       action (session end, the next hu_main, DestroyHUWindow), joined by
//                       the next hu_main and by DestroyHUWindow.
//   bar idle thread,    started and joined by the window thread around its message loop;
//   named-event thread  both also wait on the window's stop event.
//   link-in, link-out,  short-lived workers started by the window's messages (and link-in
//   start-page threads  starts the start-page thread); kept in `workers`, reaped when done,
//                       joined by the window thread after its loop. Their waits also wait
//                       on the stop event (window end) and the start-page-end event (link
//                       out, screen lock).
// The link's own threads (session, presenter, message processing) call the callbacks of
// hu_main.cpp; they never start or join the threads above.
//
// Locks:
//   mirror_mutex   switch_mirror_mode as a whole (window shown or hidden, window_state).
//   window_mutex   the window system and the window handles (ws, mirror_window,
//                  hmi_window); a caller copies the shared pointer out and calls it
//                  unlocked. The window system is opened by the first CreareHUWindow and
//                  kept for the process (the renderer keeps its display).
//   threads_mutex  window_thread, main_thread and button_thread (start, stop and join);
//                  held across the window's start and its end in DestroyHUWindow.
//   MirrorUi's own mutex: the overlay, the bar and the pages (hu_overlay.h).
//   hooks_mutex    the test hooks' function objects.
//   draw_mutex     held across each draw on the presenter; the window's end waits for it
//                  (bounded: a draw stuck in a lost display does not hold the end up) after
//                  clearing window_drawable, so that no draw goes into a window being
//                  destroyed.
//   frame_hook_mutex  the frame-drawn hook (held while it runs, on the presenter).
// Everything else is an atomic word, written by one thread and polled by others, or an
// event (platform::Event, safe from any thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frontend/hu/hu_main.h"
#include "frontend/hu/hu_overlay.h"
#include "frontend/hu/hu_touch_map.h"
#include "platform/platform.h"
#include "platform/window_system.h"

struct AmaVideoRender;

namespace hu {

enum MirrorMode { kMirrorOn = 1, kMirrorOff = 2 };
enum WindowState { kWindowNever = 0, kWindowShown = 1, kWindowHidden = 2 };

// Window messages exchanged with the HMI.
enum : uint32_t {
  kMsgLinkControl = 4245,  // first parameter 4: second 0 link in, 1 link out
  kMsgHandleTaken = 4246,
  kMsgHomeMenu = 4274,
  kMsgClickSound = 4276,
  kMsgMirrorStarted = 4277,
  kMsgSessionEnded = 4279,
  kMsgMirrorHandle = 4281,
};

// Actions of the button thread.
enum Action {
  kActionMenuKey = 0,
  kActionHomeKey = 1,
  kActionBackKey = 2,
  kActionLandscape = 3,
  kActionBackToHead = 4,
  kActionExit = 5,
  kActionCount = 6,
};
// The idle events waited for at session end.
enum Worker { kWorkerButton = 0, kWorkerLinkIn = 1, kWorkerLinkOut = 2, kWorkerCount = 3 };

// The head unit's timers. The product keeps these values; tests shorten them.
struct HuTimings {
  std::atomic<int> bar_idle_ms{10000};            // the open bar closes itself after this
  std::atomic<int> bar_idle_close_delay_ms{50};   // pause before it starts closing
  std::atomic<int> button_settle_ms{600};         // pause after each button action
  std::atomic<int> press_feedback_ms{50};         // a pressed image stays at least this
  std::atomic<int> start_page_extra_ms{3000};     // start page after the first frame
  std::atomic<int> unlock_wait_ms{5000};          // link in: the phone unlocks its screen
  std::atomic<int> handle_post_interval_ms{100};  // mirror handle to the HMI, 3 tries
  std::atomic<int> idle_wait_ms{5000};            // session end: each worker comes to rest
  std::atomic<int> draw_end_wait_ms{2000};        // window end: a draw in progress ends
};

// Points where tests and the demo act.
struct HuHooks {
  // Prepares the phone before the session starts (ADB, companion app); 0 to go on. Null:
  // kl_aoa_init.
  std::function<int(int vid, int pid, int audio)> prepare_phone;
  // Messages the message loop got for another window of this process (the headless HMI
  // stand-in of the tests).
  std::function<void(const platform::WindowMessage&)> foreign_message;
};

// Threads started while the window runs that end by themselves; joined at window end.
class Workers {
 public:
  // Starts fn on a new thread unless the set is closed; false when not started.
  bool start(std::function<void()> fn);
  // Refuses new threads and joins every thread (also those started meanwhile).
  void close_and_join();
  void open();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards list_ and closed_
  std::vector<Worker> list_;
  bool closed_ = true;
};

// Link-in and link-out sequences act in the order their messages came: each waits until
// those started before it are done, so that a link out is never undone by a link in that
// was still waiting for the phone to unlock.
class SequenceOrder {
 public:
  uint64_t take();  // the next ticket, on the window thread in message order
  void wait_turn(uint64_t ticket);
  void done(uint64_t ticket);

 private:
  std::mutex mu_;  // guards next_, serving_ and finished_
  std::condition_variable turn_;
  uint64_t next_ = 0, serving_ = 0;
  std::set<uint64_t> finished_;  // done out of turn (a sequence that never started)
};

struct HuState {
  HuState();
  // Back to the values at process start, except the renderer and the window system, which
  // live as long as the process. Only while no thread of the head unit runs (tests).
  void reset();

  // ---- link side ----
  std::atomic<int> vid{0}, pid{0};
  std::atomic<int> link_status{0};  // last connect status below 5; 1 = connected
  std::atomic<int> mirror_mode{kMirrorOff};
  std::atomic<int> window_state{kWindowNever};
  std::atomic<int> video_suspended{0};
  std::atomic<int> audio{0};
  std::atomic<int> stretch{0};
  std::atomic<int> lock_latch{0};  // a screen lock was acted on; cleared by the unlock
  std::mutex mirror_mutex;

  // ---- presenter side (only the presenter writes these) ----
  AmaVideoRender* render = nullptr;
  std::atomic<bool> render_created{false};
  std::atomic<bool> first_frame_pending{false};  // the next drawn frame signals first_frame
  std::atomic<int> frame_count{0};               // hu_main resets it
  std::atomic<uint32_t> frame_start_tick{0};
  std::atomic<uint32_t> orientation{90};
  std::atomic<uint64_t> frames_drawn{0};
  // Held across each draw. The window's end clears window_drawable and then takes the lock
  // (bounded) so that a draw in progress ends before the window goes; the presenter reads
  // the flag under the lock and draws only while it is set.
  std::mutex draw_mutex;
  std::atomic<bool> window_drawable{false};
  // Guards frame_hook and its context; held while the hook runs, so that once a new hook
  // is set the old one is no longer running.
  std::mutex frame_hook_mutex;
  HuFrameDrawnHook frame_hook = nullptr;
  void* frame_hook_context = nullptr;

  // ---- window ----
  std::mutex window_mutex;
  std::shared_ptr<platform::WindowSystem> ws;
  platform::WindowId mirror_window = 0;
  platform::WindowId hmi_window = 0;
  std::atomic<bool> variant_b{false};
  std::atomic<int> window_width{800}, window_height{480};
  std::atomic<bool> hmi_took_handle{false};
  std::atomic<bool> linked_in{false};
  MirrorUi ui;
  FingerTable fingers;  // the window thread's only

  // ---- threads ----
  std::mutex threads_mutex;
  std::thread window_thread;
  std::thread main_thread;
  std::thread button_thread;
  std::atomic<bool> button_running{false};
  Workers workers;
  SequenceOrder sequences;

  // ---- events ----
  platform::Event actions[kActionCount];  // auto-reset
  platform::Event idle[kWorkerCount]{platform::Event(true, true), platform::Event(true, true),
                                     platform::Event(true, true)};
  platform::Event screen_unlocked{false};
  platform::Event bar_opened{false};
  platform::Event bar_activity{true};
  platform::Event first_frame{false};
  platform::Event start_page_end{false};
  platform::Event window_stop{true};  // set while the window ends: every window wait wakes

  HuTimings timings;
  std::mutex hooks_mutex;
  HuHooks hooks;
};

HuState& state();

// The window system and the mirror window, copied out under the window lock.
std::pair<std::shared_ptr<platform::WindowSystem>, platform::WindowId> mirror_window_ref();
// Posts a message to the HMI window (found again by its title when not known yet).
bool post_to_hmi(uint32_t message, uint64_t wparam, int64_t lparam);
// The HMI's home menu, the click sound: a named event in variant A, a message in B.
void notify_hmi_home_menu();
void play_click_sound();

// Notices to the host (through the host sink).
void report_notice(int notice, int parameter = 0);
// Every notice the default sink received, in order (tests).
std::vector<std::pair<int, int>> hu_recorded_notices();
void hu_clear_recorded_notices();
// Waits until the default sink has recorded `notice` (with the parameter unless it is -1)
// or the time-out passed.
bool hu_wait_notice(int notice, int parameter, int timeout_ms);
HuMonitorHooks monitor_hooks();
// The phone app's messages through the host sink.
void* sink_alloc_app_msg(int length);
int sink_recv_app_msg(void* data, int length);

// Mirror-window side.
// Says on standard error (and in the log) that a wanted display cannot be opened, after the
// window system was opened (null: none).
void say_if_no_display(const platform::WindowSystem* ws);
void window_thread_main();
void start_button_thread();
void stop_button_thread();  // running flag off, exit action; joins it
void bar_idle_thread();
void wait_link_status_thread();
void link_in_sequence();
void link_out_sequence();
// One touch event in window pixels (the window thread's handlers).
void process_down_event(int x, int y, int finger);
void process_move_event(int x, int y, int finger);
void process_up_event(int x, int y, int finger);
// A release while touches are blocked (a page or the animation on screen): a finger the
// phone holds down is released at its last position, and a touch begun on the bar ends.
void process_blocked_up_event(int finger);
// Sends one touch in phone coordinates: type 0 press, 1 release, 2 move; 0, or -1.
int processTouchEvent(int x, int y, int finger, int type);

// Link callbacks that live outside hu_main.cpp.
void frame_data_cbk(int x, int y, int width, int height, int format, void* data, int length);
void clear_source_cbk(int restart);
void* malloc_upgrade_msg(int length);
void recv_upgrade_msg(void* data, int length);
void upgrade_request_cbk(int type, void* values, int length);
// The head unit's side of the upgrade channel; 0 or -1.
int kl_upg_init_hu(int character);

// Settings of kslink.conf: text of at most max_length characters, and numbers.
std::string cfg_string(const char* section, const char* key, const char* fallback, int max_length);
int cfg_int(const char* section, const char* key, int fallback);

// Names the calling thread "hu-<what>" (seen in debuggers and /proc; tests look for it).
void name_thread(const char* what);
// DestroyHUWindow at process end, registered once per call site right after what it uses
// was made, so that it runs before that is torn down (it may run more than once).
void end_at_exit(std::once_flag& site);

void set_hooks(HuHooks hooks);
HuHooks hooks_copy();

}  // namespace hu

extern "C" {
// The white-listed-app flag (the app in front on the phone is allowed while driving),
// then the warning page re-evaluated.
void hu_set_mirror_app_allowed(int allowed);
void vWhiteListStartPage(void);
// The link core's landscape mode setting is recorded there; see libkslink/ks_link.h.
}
