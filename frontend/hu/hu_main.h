// The head unit's client of the link: it starts the link for an attached phone, registers
// the callbacks through which the link reports its state, its frames and the phone app's
// messages, draws each frame into the mirror window, shows and hides that window as
// mirroring is switched on and off, and passes notices and the app's messages to the host.
#pragma once

#include <cstdint>

// What the head unit reports upward. The host interface fills this in; until one is set,
// a default sink logs every notice, records it for tests and frees app messages.
// handle_hu_msg is called on the link's, the window's and the host's threads, for notices
// 10 and 11 under the mirror lock (so that they arrive in the order the window changed):
// it hands the notice on and must not call back into the head unit (switch_mirror_mode,
// handle_sdk_msg) before it returns.
struct HuHostSink {
  virtual ~HuHostSink() = default;
  // A head-unit notice with its parameter (5 started, 6 connected, 7 progress, 8
  // disconnected, 9 error, 10 window shown, 11 window hidden, 12..18 link statuses).
  virtual void handle_hu_msg(int notice, int parameter) = 0;
  // Memory for a phone app message of length bytes; null refuses it.
  virtual void* alloc_app_msg(int length) = 0;
  // A phone app message in memory from alloc_app_msg; the sink owns it from here on. A
  // length of -1 (KSLINK_MSG_CUT_SHORT) gives the buffer back without data (the phone went
  // away mid-message): the sink frees it.
  virtual int recv_app_msg(void* data, int length) = 0;
};
// Null restores the default sink. Set before the head unit starts.
void hu_set_host_sink(HuHostSink* sink);

// The USB device monitor's side of a session's end. Until the monitor sets its own, the
// defaults log only.
struct HuMonitorHooks {
  void (*stop_accessory_timer)() = nullptr;
  void (*clear_hu_running)() = nullptr;
  void (*recheck_devices)() = nullptr;  // restart: look for a phone again
};
void hu_set_monitor_hooks(const HuMonitorHooks& hooks);

struct AmaVideoRender;
namespace platform {
class WindowSystem;
}

// Called on the presenter thread after each frame was drawn and swapped, with the renderer
// (for read-back and snapshots) and the window size; null removes it. Once the call
// returns, the hook set before is no longer running (so not from inside the hook). For the
// run command's snapshot, tests and benchmarks.
using HuFrameDrawnHook = void (*)(AmaVideoRender* render, int window_width, int window_height,
                                  void* context);
void hu_set_frame_drawn_hook(HuFrameDrawnHook hook, void* context);

// The mirror window's window system and handle (null / 0 before the window exists), so
// that a headless run can post the HMI's messages and pointer input to it.
platform::WindowSystem* hu_window_system();
uint64_t hu_mirror_window();

extern "C" {

// Starts the upgrade channel's head-unit side and the mirror window's thread. 1 when
// started, 0 otherwise.
int CreareHUWindow(void);
// Records the phone's ids and runs hu_main on a thread of its own. 1 when started.
int StartHUMain(int vid, int pid);
int hu_main(int vid, int pid);

int send_app_msg(const void* data, int length);
int send_play_status_msg(int status);
int send_receive_ok(void);
void switch_mirror_mode(void);
void handle_sdk_msg(int command, int size);

// Ends the mirror window (its message loop, every thread it started) and joins the
// threads the head unit started (hu_main's, the button thread). Safe to call twice and
// without a window.
void DestroyHUWindow(void);

}  // extern "C"
