// Link session lifecycle: the session thread, connecting with its retry limits, the
// once-only report of the session's end, and the release of what the session holds.
#include "libkslink/ks_link.h"

#include <pthread.h>

#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_names.h"
#include "libkslink/ks_link_state.h"

namespace kslink {

LinkSession& session() {
  static LinkSession s;
  return s;
}

namespace {

constexpr int kModeSwitchAttempts = 100;
constexpr int kAccessoryAttempts = 10;
constexpr int kRetryPauseMs = 50;
constexpr int kNoDeviceCheckDelayMs = 500;

int exit_type_for(int result) {
  if (result == KSLINK_ERROR_CODE_NO_ADB) return KSLINK_EXIT_NO_ADB;
  if (result == KSLINK_AOA_NONSUPPORT) return KSLINK_EXIT_NONSUPPORT;
  return result != 0 ? KSLINK_EXIT_FAILURE : 0;
}

int kl_aoa_connect(int vid, int pid, int audio) {
  LinkSession& s = session();
  call_cbk(s.callbacks.link_status, 5, static_cast<void*>(nullptr), 0);

  int mode_failures = 0;
  int accessory_failures = 0;
  int ret = 0;
  for (;;) {
    int index = 0;
    ret = kl_accessery_mode_init(&index, vid, pid, audio);
    if (ret == 0 || ret == 1) {
      ret = kl_usb_aoa_init(index);
      if (ret == 0) break;
      ++accessory_failures;
      KL_LOG_W("usb aoa init ret = %d, retry...\n", ret);
    } else {
      platform::sleep_ms(kRetryPauseMs);
      ++mode_failures;
      KL_LOG_W("accessery mode init ret = %d, retry...\n", ret);
    }
    if (mode_failures >= kModeSwitchAttempts || accessory_failures >= kAccessoryAttempts ||
        s.stop_requested.load()) {
      break;
    }
  }

  // The accessory was configured when it was opened, before its interfaces were claimed.
  if (ret == 0 && !s.stop_requested.load()) {
    s.heartbeat_req.reset();
    s.heartbeat_rsp.reset();
    ret = start_link_services();
  } else {
    KL_LOG_E("kl_aoa_connect error: ret = %d\n", ret);
  }

  if (int exit = exit_type_for(ret); exit != 0) {
    s.exit_type = exit;
    kl_clear_source(exit);
  }
  return ret;
}

void kl_aoa_thread() {
  LinkSession& s = session();
  int ret = kl_aoa_connect(s.vid.load(), s.pid.load(), s.use_audio.load());
  if (ret == 0) {
    if (s.stop_requested.load()) {
      // Stopped while the accessory was being opened: give back what connect opened.
      kl_aoa_release();
    } else {
      kl_process_msg();
    }
  }
  KL_LOG_I("kslink thread exit\n");
}

}  // namespace
}  // namespace kslink

using kslink::LinkSession;
using kslink::session;

void kl_session_reset(void) {
  LinkSession& s = session();
  s.vid = 0;
  s.pid = 0;
  s.use_audio = 0;
  s.stop_requested = 0;
  s.aoa_ready = 0;
  s.aoa_function = 0;
  s.running = 0;
  s.exit_type = 0;
  s.connect_status = KSLINK_STATUS_NORMAL_END;
  s.mirror_status = KSLINK_MIRROR_STATUS_DISABLE;
  s.source_active = 1;
  s.paused = 0;
  s.heartbeat_running = 0;
  s.heartbeat_mode = 0;
  s.no_device = 0;
  s.capture_mode = 0;
}

int kl_aoa_start(int vid, int pid, int audio) {
  LinkSession& s = session();
  std::lock_guard<std::mutex> lock(s.thread_mutex);
  if (s.session_thread.joinable()) {
    if (s.session_thread.get_id() == std::this_thread::get_id()) {
      KL_LOG_E("kl_aoa_start: called on the session thread\n");
      return -1;
    }
    // The previous session has reported its end; its thread is finishing.
    s.session_thread.join();
  }
  s.stop_requested = 0;
  s.vid = vid;
  s.pid = pid;
  s.use_audio = audio;
  try {
    s.session_thread = std::thread(kslink::kl_aoa_thread);
  } catch (const std::system_error& e) {
    KL_LOG_E("kl_aoa_start: thread creation failed: %s\n", e.what());
    return -1;
  }
  KL_LOG_I("ThreadId = 0x%x, usbAudioStatus = %d\n",
           static_cast<unsigned>(s.session_thread.native_handle()), audio);
  return 0;
}

void kl_aoa_stop(void) {
  session().stop_requested = 1;
  kl_aoa_release();
  KL_LOG_I("kslink stop\n");
}

void kl_link_shutdown(void) {
  LinkSession& s = session();
  kl_aoa_stop();
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(s.thread_mutex);
    if (s.session_thread.get_id() == std::this_thread::get_id()) {
      KL_LOG_E("kl_link_shutdown: called on the session thread\n");
      return;
    }
    finished = std::move(s.session_thread);
  }
  if (finished.joinable()) finished.join();
}

void kl_clear_source(int exit_type) {
  LinkSession& s = session();
  {
    std::lock_guard<std::mutex> lock(s.clear_source_mutex);
    if (s.source_active.load() == 0 || exit_type == 0) {
      KL_LOG_W("can not clear source\n");
      return;
    }
    s.source_active = 0;
  }
  if (exit_type == KSLINK_EXIT_NORMAL) {
    s.connect_status = KSLINK_STATUS_NORMAL_END;
  } else {
    s.connect_status = KSLINK_STATUS_ABNORMAL_END;
    platform::sleep_ms(kslink::kNoDeviceCheckDelayMs);
    if (kl_get_device_num() <= 0) {
      KL_LOG_I("Exit type : %d -> KSLINK_NO_DEVICE\n", exit_type);
      exit_type = KSLINK_NO_DEVICE;
    }
  }
  KL_LOG_I("session end: status %d (%s), exit type %d (%s)\n", s.connect_status.load(),
           kl_status_name(s.connect_status.load()), exit_type, kl_exit_type_name(exit_type));
  kslink::call_cbk(s.callbacks.connect_status, s.connect_status.load(), exit_type);
  if (exit_type == KSLINK_EXIT_NORMAL) {
    KL_LOG_I("kl_aoa_stop\n");
    kl_aoa_stop();
  }
  kslink::call_cbk(s.callbacks.clear_source, exit_type);
}

void kl_aoa_release(void) {
  LinkSession& s = session();
  s.running = 0;
  kslink::stop_link_services();
  if_usb_aoa_exit();
  KL_LOG_I("if_usb_aoa_exit exit!\n");
  s.aoa_ready = 0;
  s.heartbeat_req.set();
  s.heartbeat_rsp.set();
  KL_LOG_I("aoa exit ...\n");
}

int kl_get_aoa_function(void) { return session().aoa_function.load(); }
int kl_get_exit_type(void) { return session().exit_type.load(); }
int kl_get_connect_status(void) { return session().connect_status.load(); }
int kl_is_running(void) { return session().running.load(); }

void kl_set_phone_ids(int vid, int pid) {
  session().vid = vid;
  session().pid = pid;
}

void kl_set_connect_status_cbk(kl_connect_status_cbk_t cbk) {
  session().callbacks.connect_status = cbk;
}
void kl_set_clear_source_cbk(kl_clear_source_cbk_t cbk) {
  session().callbacks.clear_source = cbk;
}
void kl_set_screen_lock_cbk(kl_screen_lock_cbk_t cbk) { session().callbacks.screen_lock = cbk; }
void kl_set_upgrade_req_cbk(kl_upgrade_req_cbk_t cbk) { session().callbacks.upgrade_req = cbk; }
void kl_set_app_msg_cbk(kl_msg_malloc_cbk_t malloc_cbk, kl_msg_recv_cbk_t recv_cbk) {
  session().callbacks.app_malloc = malloc_cbk;
  session().callbacks.app_recv = recv_cbk;
}
void kl_set_upgrade_msg_cbk(kl_msg_malloc_cbk_t malloc_cbk, kl_msg_recv_cbk_t recv_cbk) {
  session().callbacks.upgrade_malloc = malloc_cbk;
  session().callbacks.upgrade_recv = recv_cbk;
}
void kl_set_link_status_cbk(kl_link_status_cbk_t cbk) { session().callbacks.link_status = cbk; }
