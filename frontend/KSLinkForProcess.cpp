// The KS_ functions: thin calls into the monitor, the message process and the head unit.
#include "frontend/KSLinkForProcess.h"

#include <cstdio>
#include <mutex>

#include "frontend/MessageProcess.h"
#include "frontend/SetRegister.h"
#include "frontend/frontend_log.h"
#include "frontend/hu/hu_main.h"
#include "frontend/hu/hu_state.h"
#include "frontend/monitor/hotplug_source.h"
#include "frontend/monitor/monitor.h"
#include "libkslink/ks_link.h"
#include "libkslink_utils/src/kslink_util_log.h"

namespace {

// What KS_start_monitor started, for KS_shutdown.
struct Started {
  std::mutex mu;  // guards usb_initialized and the KS_start_monitor/KS_shutdown sequence
  bool usb_initialized = false;
  monitor::HotplugSource hotplug;
};

Started& started() {
  static Started* s = new Started;  // outlives the threads that report through it
  return *s;
}

void report_notice(int notice, int parameter) {
  sdk::message_process().HandleHUMsg(notice, parameter);
}

}  // namespace

extern "C" {

int KS_start_monitor(void) {
  std::printf("in KS_start_monitor \n");
  std::fflush(stdout);
  LogInitialize();
  FRONTEND_DEBUG("KS_start_monitor!\n");
  SetRegister();
  Started& s = started();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.usb_initialized) {
    if (if_usb_init() != 0) {
      FRONTEND_ERROR("usb init error!\n");
      return -1;
    }
    s.usb_initialized = true;
  }
  // The monitor waits for the events before the source sets the first one.
  if (!monitor::usb_monitor().start(monitor::product_deps(report_notice)) ||
      !s.hotplug.start(usb::default_context())) {
    FRONTEND_ERROR("the USB device monitor did not start\n");
    return -1;
  }
  std::printf("End KS_start_monitor \n");
  std::fflush(stdout);
  return 0;
}

int KS_initialize(KS_StateCallback state, KS_AllocCallback alloc, KS_DataCallback data,
                  KS_FourthCallback fourth) {
  FRONTEND_DEBUG("KS_initialize!\n");
  sdk::HostCallbacks callbacks;
  callbacks.state = state;
  callbacks.alloc = alloc;
  callbacks.data = data;
  callbacks.fourth = fourth;
  if (!sdk::message_process().Init(callbacks)) FRONTEND_ERROR("no worker of the pool started\n");
  hu_set_host_sink(&sdk::message_process());
  CreareHUWindow();
  return 0;
}

void KS_uninitialize(void) {
  FRONTEND_DEBUG("KS_uninitialize!\n");
  hu_set_host_sink(nullptr);
  sdk::message_process().Deinit();
}

void KS_stop_monitor(void) { FRONTEND_DEBUG("KS_stop_monitor!\n"); }

int KS_switch_mirror_mode(int mode) {
  FRONTEND_DEBUG("KS_switch_mirror_mode=%d\n", mode);
  return sdk::message_process().SwitchMirrorMode(mode);
}

int KS_send_data(const void* data, int length) {
  if (sdk::message_process().process_state() != sdk::kStateConnected) {
    return KS_SEND_RESULT_NOT_CONNECTED;
  }
  return send_app_msg(data, length);
}

int KS_notify_mirror_status(int value) {
  FRONTEND_DEBUG("g_MirrorApp = %d \n", value);
  if (value == 1) {
    FRONTEND_DEBUG("KS_APP_MIRROR_ENABLE \n");
    hu_set_mirror_app_allowed(1);
  } else if (value == 0) {
    FRONTEND_DEBUG("KS_APP_MIRROR_DISABLE \n");
    hu_set_mirror_app_allowed(0);
  }
  if (value == 0 || value == 1) vWhiteListStartPage();
  return 0;
}

void KS_shutdown(void) {
  Started& s = started();
  std::lock_guard<std::mutex> lock(s.mu);
  // No new head-unit start from here on.
  s.hotplug.stop();
  monitor::usb_monitor().stop();
  // The link first, so that the presenter no longer draws into the window as it goes; then
  // the window and the head unit's threads (a head-unit main in flight among them); then
  // the link again, for a session such a main may have started meanwhile.
  kl_link_shutdown();
  DestroyHUWindow();
  kl_link_shutdown();
  if (s.usb_initialized) {
    if_usb_exit();
    s.usb_initialized = false;
  }
}

}  // extern "C"
