// Link session lifecycle: the session thread, connecting with its retry limits, the
// once-only report of the session's end, the release of what the session holds, and the
// process-wide shutdown that joins every thread of the link.
#include "libkslink/ks_link.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_state.h"
#include "libkslink/ks_link_audio.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_names.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_session.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace kslink {

LinkSession& session() {
  // Everything the session's destructor still uses is made first so that it is destroyed
  // after the session: the input object, and the accessory layer (which keeps the USB
  // context it opened).
  static LinkInput& input = link_input();
  static aoa::AoaLayer& accessory = aoa::layer();
  (void)accessory;
  static LinkSession s;
  static const bool attached = (input.attach(&s), true);
  (void)attached;
  return s;
}

namespace {

constexpr int kModeSwitchAttempts = 100;
constexpr int kAccessoryAttempts = 10;
constexpr int kRetryPauseMs = 50;
// How long a start or a reset waits for the thread of a session whose end was already
// reported, and how long a reset waits for a session it stopped.
constexpr int kFinishingSessionWaitMs = 2000;
constexpr int kStoppedSessionWaitMs = 10000;

// True on a session thread: calls from the session's own callbacks cannot wait for it.
thread_local bool t_session_thread = false;

int exit_type_for(int result) {
  if (result == KSLINK_ERROR_CODE_NO_ADB) return KSLINK_EXIT_NO_ADB;
  if (result == KSLINK_AOA_NONSUPPORT) return KSLINK_EXIT_NONSUPPORT;
  return result != 0 ? KSLINK_EXIT_FAILURE : 0;
}

// Runs fn and keeps any exception from leaving through an extern "C" function.
template <typename Fn>
auto no_throw(const char* what, Fn fn, decltype(fn()) failure = {}) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    KL_LOG_E("%s: %s\n", what, e.what());
  } catch (...) {
    KL_LOG_E("%s: unknown exception\n", what);
  }
  return failure;
}

template <typename Fn>
void no_throw_void(const char* what, Fn fn) {
  no_throw(what, [&] {
    fn();
    return 0;
  });
}

// The frame callback runs with the frame-buffer group locked on the presenter thread:
// a call there that clears the group or stops the presenter would wait for itself.
bool refused_in_frame_callback(const char* what) {
  if (!VideoPath::in_frame_callback()) return false;
  KL_LOG_E("%s: refused inside the frame callback\n", what);
  return true;
}

}  // namespace

LinkSession::~LinkSession() { shutdown(); }

void LinkSession::end_session_for_reset() {
  if (t_session_thread) return;  // from the session's own callbacks: its end was reported
  std::unique_lock<std::mutex> lock(thread_mutex);
  if (!session_done) {
    int wait_ms = kFinishingSessionWaitMs;
    if (!session_ending) {
      KL_LOG_W("kl_session_reset: a session is running; it is stopped first\n");
      wait_ms = kStoppedSessionWaitMs;
      lock.unlock();
      stop();
      lock.lock();
    }
    if (!session_done_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                  [this] { return session_done; })) {
      KL_LOG_E("kl_session_reset: the session did not finish within %d ms\n", wait_ms);
      return;
    }
  }
  std::thread finished = std::move(session_thread);
  lock.unlock();
  if (finished.joinable()) finished.join();
}

void LinkSession::reset() {
  end_session_for_reset();
  vid = 0;
  pid = 0;
  use_audio = 0;
  {
    std::lock_guard<std::mutex> lock(run_mutex);
    stop_requested = 0;
    running = 0;
  }
  aoa_ready = 0;
  aoa_function = 0;
  exit_type = 0;
  connect_status = KSLINK_STATUS_NORMAL_END;
  mirror_status = KSLINK_MIRROR_STATUS_DISABLE;
  source_active = 1;
  paused = 0;
  heartbeat_mode = 0;
  no_device = 0;
  capture_mode_ = 0;
  recv_msg_aver_time = 0;
}

int LinkSession::connect() {
  call_cbk(callbacks.link_status, 5, static_cast<void*>(nullptr), 0);

  int mode_failures = 0;
  int accessory_failures = 0;
  int ret = 0;
  for (;;) {
    int index = 0;
    ret = kl_accessery_mode_init(&index, vid.load(), pid.load(), use_audio.load());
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
        stop_requested.load()) {
      break;
    }
  }

  if (ret == 0) mark_holding();
  if (test_hooks.after_holding) test_hooks.after_holding();
  // The accessory was configured when it was opened, before its interfaces were claimed.
  if (ret == 0) {
    start_session_threads();
  } else if (stop_requested.load()) {
    // The retries ended because the head unit asked: that is no end of the phone's.
    KL_LOG_I("kl_aoa_connect: stop requested (ret = %d)\n", ret);
    return ret;
  } else {
    KL_LOG_E("kl_aoa_connect error: ret = %d\n", ret);
  }

  if (int exit = exit_type_for(ret); exit != 0) {
    exit_type = exit;
    clear_source(exit);
  }
  return ret;
}

void LinkSession::run_session() {
  no_throw_void("session thread", [this] {
    if (connect() == 0) {
      // A stop that came while the accessory was being opened gives back what connect
      // opened; otherwise the receive loop runs until the link ends.
      if (stop_requested.load()) {
        release();
      } else {
        if (test_hooks.before_receive_loop) test_hooks.before_receive_loop();
        receive_loop();
      }
    }
  });
}

void LinkSession::session_main() {
  t_session_thread = true;
  for (;;) {
    run_session();
    std::lock_guard<std::mutex> lock(thread_mutex);
    if (!restart_pending || shutting_down > 0) break;
    // Started from this session's end: the next session runs on this thread.
    restart_pending = false;
    begin_session(restart_ids.vid, restart_ids.pid, restart_ids.audio);
    KL_LOG_I("kslink session end; ThreadId = 0x%x, usbAudioStatus = %d\n",
             static_cast<unsigned>(pthread_self()), restart_ids.audio);
  }
  KL_LOG_I("kslink thread exit\n");
  std::lock_guard<std::mutex> lock(thread_mutex);
  restart_pending = false;
  session_done = true;
  session_done_cv.notify_all();
}

void LinkSession::begin_session(int new_vid, int new_pid, int audio) {
  {
    std::lock_guard<std::mutex> run(run_mutex);
    stop_requested = 0;
  }
  session_ending = false;
  vid = new_vid;
  pid = new_pid;
  use_audio = audio;
  // Each session waits for its app's start and reports its own end once.
  exit_type = 0;
  heartbeat_mode = 0;
  source_active = 1;
}

int LinkSession::start(int new_vid, int new_pid, int audio) {
  std::unique_lock<std::mutex> lock(thread_mutex);
  if (t_session_thread) {
    if (!session_ending || shutting_down > 0) {
      KL_LOG_E("kl_aoa_start: called on the session thread\n");
      return -1;
    }
    restart_pending = true;
    restart_ids = {new_vid, new_pid, audio};
    KL_LOG_I("kl_aoa_start: the next session starts once this one has finished\n");
    return 0;
  }
  // A session whose end was reported, or that was asked to stop, is finishing: give its
  // thread a moment.
  if (!session_done && session_ending) {
    session_done_cv.wait_for(lock, std::chrono::milliseconds(kFinishingSessionWaitMs),
                             [this] { return session_done || shutting_down > 0; });
  }
  if (shutting_down > 0) {
    KL_LOG_E("kl_aoa_start: the link is shutting down\n");
    return -1;
  }
  if (!session_done) {
    KL_LOG_E("kl_aoa_start: a session is running\n");
    return -1;
  }
  if (session_thread.joinable()) session_thread.join();  // its body has returned
  begin_session(new_vid, new_pid, audio);
  try {
    session_thread = std::thread([this] { session_main(); });
  } catch (const std::system_error& e) {
    KL_LOG_E("kl_aoa_start: thread creation failed: %s\n", e.what());
    return -1;
  }
  session_done = false;
  KL_LOG_I("ThreadId = 0x%x, usbAudioStatus = %d\n",
           static_cast<unsigned>(session_thread.native_handle()), audio);
  return 0;
}

bool LinkSession::begin_running() {
  std::lock_guard<std::mutex> lock(run_mutex);
  if (stop_requested.load()) return false;
  running = 1;
  return true;
}

void LinkSession::stop() {
  {
    std::lock_guard<std::mutex> lock(run_mutex);
    stop_requested = 1;
    running = 0;
  }
  {
    std::lock_guard<std::mutex> lock(thread_mutex);
    restart_pending = false;
    if (!session_done) session_ending = true;
  }
  release();
  KL_LOG_I("kslink stop\n");
}

void LinkSession::shutdown() {
  {
    std::lock_guard<std::mutex> lock(thread_mutex);
    if (session_thread.joinable() && session_thread.get_id() == std::this_thread::get_id()) {
      KL_LOG_E("kl_link_shutdown: called on the session thread\n");
      return;
    }
    ++shutting_down;
    session_done_cv.notify_all();
  }
  stop();
  kl_stop_adb_thread();
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(thread_mutex);
    finished = std::move(session_thread);
  }
  if (finished.joinable()) finished.join();
  {
    // Whatever the release found, no heartbeat outlives a shutdown.
    std::lock_guard<std::mutex> lock(release_mutex);
    stop_heartbeat();
  }
  audio_thread_exit();
  link_input().shutdown();
  video.stop();
  std::lock_guard<std::mutex> lock(thread_mutex);
  --shutting_down;
  session_done = true;
}

int LinkSession::live_threads() {
  int n = (video.presenter_running() ? 1 : 0) + (audio_thread_live() ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(thread_mutex);
    n += session_thread.joinable() ? 1 : 0;
  }
  std::lock_guard<std::mutex> lock(release_mutex);
  return n + (heartbeat_thread.joinable() ? 1 : 0);
}

void LinkSession::clear_source(int exit) {
  {
    std::lock_guard<std::mutex> lock(clear_source_mutex);
    if (source_active.load() == 0 || exit == 0) {
      KL_LOG_W("can not clear source\n");
      return;
    }
    source_active = 0;
  }
  if (t_session_thread) {
    std::lock_guard<std::mutex> lock(thread_mutex);
    session_ending = true;
  }
  const bool self_release = exit == KSLINK_EXIT_NORMAL;
  // A phone that vanished is checked like an abnormal end: with no phone left the front
  // end hears "no device", not a normal end.
  if (exit == KSLINK_EXIT_NORMAL && no_device.load() == 0) {
    connect_status = KSLINK_STATUS_NORMAL_END;
  } else {
    platform::sleep_ms(static_cast<uint32_t>(timings.no_device_check_ms.load()));
    if (kl_get_device_num() <= 0) {
      KL_LOG_I("Exit type : %d -> KSLINK_NO_DEVICE\n", exit);
      exit = KSLINK_NO_DEVICE;
    }
    connect_status =
        exit == KSLINK_EXIT_NORMAL ? KSLINK_STATUS_NORMAL_END : KSLINK_STATUS_ABNORMAL_END;
  }
  KL_LOG_I("session end: status %d (%s), exit type %d (%s)\n", connect_status.load(),
           kl_status_name(connect_status.load()), exit, kl_exit_type_name(exit));
  // Touches stop here; the HID device is described anew in the next session.
  link_input().session_end();
  call_cbk(callbacks.connect_status, connect_status.load(), exit);
  if (self_release) {
    KL_LOG_I("kl_aoa_stop\n");
    stop();
  } else {
    // Every end gives back what the session holds (heartbeat, input, accessory) before
    // the front end hears of it, so that a restart from its callback starts afresh.
    release();
  }
  call_cbk(callbacks.clear_source, exit);
}

void LinkSession::release() {
  std::lock_guard<std::mutex> lock(release_mutex);
  running = 0;
  if (!holding) {
    KL_LOG_D("aoa release: nothing held\n");
    return;
  }
  holding = false;
  link_input().session_end();
  stop_heartbeat();
  if_usb_aoa_exit();
  KL_LOG_I("if_usb_aoa_exit exit!\n");
  // An accessory with audio: its reception stopped with the accessory; the thread ends.
  if (aoa_function.load() >= 2) audio_thread_exit();
  video.thread_exit();
  aoa_ready = 0;
  heartbeat_req.set();
  heartbeat_rsp.set();
  KL_LOG_I("aoa exit ...\n");
}

void LinkSession::start_session_threads() {
  // Under release_mutex with stop_requested checked: a stop either came first (and nothing
  // starts) or its release comes after and stops what was started here.
  std::lock_guard<std::mutex> lock(release_mutex);
  if (!holding || stop_requested.load()) return;
  start_heartbeat();
  link_input().session_start();
}

void LinkSession::mark_holding() {
  std::lock_guard<std::mutex> lock(release_mutex);
  holding = true;
}

InputScreen LinkSession::screen() {
  const ScreenGeometry g = video.geometry();
  return {g.screen_width, g.screen_height, g.orientation};
}

int LinkSession::send_block(std::span<const uint8_t, 512> block) {
  return send_single_block(block.data(), 1);
}

int LinkSession::send_single_block(const uint8_t* block, int timeout_limit) {
  const std::span<const uint8_t> part(block, MSG_SINGLE_BLOCK_LEN);
  return send_message({&part, 1}, timeout_limit);
}

int LinkSession::send_message(std::span<const std::span<const uint8_t>> parts, int timeout_limit,
                              int* failed_part) {
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::lock_guard<std::mutex> lock(send_mutex);
  size_t sent = 0;  // bytes of this message the phone took
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::span<const uint8_t> part = parts[i];
    size_t done = 0;
    int ret = 0;
    // The caller's limit first; once the phone took part of the message, one more try
    // for the rest with the longer limit (each try goes on as long as data moves).
    for (bool finishing = false; done < part.size(); finishing = true) {
      const int limit = finishing ? timings.send_finish_limit.load() : timeout_limit;
      int count = 0;
      ret = if_aoa_accessory_sendata2(part.data() + done, static_cast<int>(part.size() - done),
                                      &count, limit);
      if (ret == 0) count = static_cast<int>(part.size() - done);
      count = std::clamp(count, 0, static_cast<int>(part.size() - done));
      done += static_cast<size_t>(count);
      sent += static_cast<size_t>(count);
      // Done, or nothing of the message moved (the stream is still in step), or the rest
      // could not be sent either.
      if (ret == 0 || sent == 0 || finishing) break;
      KL_LOG_W("send time-out after %zu of %zu bytes (%d); the rest follows\n", sent, total, ret);
    }
    if (ret == 0) continue;
    if (failed_part != nullptr) *failed_part = static_cast<int>(i);
    if (sent > 0) {
      KL_LOG_E("message cut short after %zu of %zu bytes (%d): the link ends\n", sent, total, ret);
      if (ret == usb::kErrorNoDevice) no_device = 1;
      running = 0;
      set_exit_type(KSLINK_EXIT_NORMAL);
    }
    return ret;
  }
  return 0;
}

}  // namespace kslink

using kslink::LinkSession;
using kslink::no_throw;
using kslink::no_throw_void;
using kslink::refused_in_frame_callback;
using kslink::session;

void kl_session_reset(void) {
  no_throw_void("kl_session_reset", [] { session().reset(); });
}

int kl_aoa_start(int vid, int pid, int audio) {
  return no_throw(
      "kl_aoa_start", [&] { return session().start(vid, pid, audio); }, -1);
}

void kl_aoa_stop(void) {
  if (refused_in_frame_callback("kl_aoa_stop")) return;
  no_throw_void("kl_aoa_stop", [] { session().stop(); });
}

void kl_link_shutdown(void) {
  if (refused_in_frame_callback("kl_link_shutdown")) return;
  no_throw_void("kl_link_shutdown", [] { session().shutdown(); });
}

void kl_clear_source(int exit_type) {
  no_throw_void("kl_clear_source", [&] { session().clear_source(exit_type); });
}

void kl_aoa_release(void) {
  no_throw_void("kl_aoa_release", [] { session().release(); });
}

void kl_pause_for_upgrade(int arg) {
  if (refused_in_frame_callback("kl_pause_for_upgrade")) return;
  session().paused = 1;
  kl_send_playstatus_req(0);
  session().video.buffers.clear();
  kl_send_kslinkupgrade_rsp(arg);
}

void kl_resume_after_upgrade(void) {
  if (refused_in_frame_callback("kl_resume_after_upgrade")) return;
  session().paused = 0;
  kl_send_playstatus_req(1);
  session().video.buffers.clear();
}

void kl_pause_stream(void) {
  session().paused = 1;
  kl_send_playstatus_req(0);
}

void kl_resume_stream(void) {
  session().paused = 0;
  kl_send_playstatus_req(1);
}

int kl_get_aoa_function(void) { return session().aoa_function.load(); }
int kl_get_exit_type(void) { return session().exit_type.load(); }
int kl_get_connect_status(void) { return session().connect_status.load(); }
int kl_is_running(void) { return session().running.load(); }
int kl_get_capture_mode(void) { return session().capture_mode_.load(); }
int kl_get_mirror_status(void) { return session().mirror_status.load(); }
int kl_get_screen_lock_state(void) { return session().screen_lock_state.load(); }

namespace {
std::atomic<int> g_landscape_mode{0};
}  // namespace

void kl_set_landscape_mode(int mode) { g_landscape_mode = mode; }
int kl_get_landscape_mode(void) { return g_landscape_mode.load(); }

void kl_set_phone_ids(int vid, int pid) {
  session().vid = vid;
  session().pid = pid;
}

void kl_set_connect_status_cbk(kl_connect_status_cbk_t cbk) {
  session().callbacks.connect_status = cbk;
}
void kl_set_clear_source_cbk(kl_clear_source_cbk_t cbk) { session().callbacks.clear_source = cbk; }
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
