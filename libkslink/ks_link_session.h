// The link session: one object that owns the session's state, its locks and every thread
// it starts (session, heartbeat, presenter). The kl_* functions forward to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "libkslink/ks_link.h"
#include "libkslink/ks_link_input.h"
#include "libkslink/ks_link_video.h"
#include "platform/platform.h"

namespace kslink {

struct LinkCallbacks {
  std::atomic<kl_connect_status_cbk_t> connect_status{nullptr};
  std::atomic<kl_clear_source_cbk_t> clear_source{nullptr};
  std::atomic<kl_screen_lock_cbk_t> screen_lock{nullptr};
  std::atomic<kl_upgrade_req_cbk_t> upgrade_req{nullptr};
  std::atomic<kl_msg_malloc_cbk_t> app_malloc{nullptr};
  std::atomic<kl_msg_recv_cbk_t> app_recv{nullptr};
  std::atomic<kl_msg_malloc_cbk_t> upgrade_malloc{nullptr};
  std::atomic<kl_msg_recv_cbk_t> upgrade_recv{nullptr};
  std::atomic<kl_link_status_cbk_t> link_status{nullptr};
};

// The session's timers. The product keeps these values; tests shorten them.
struct LinkTimings {
  std::atomic<int> app_start_ms{15000};       // heartbeat mode 0: the app reports its start
  std::atomic<int> heartbeat_rsp_ms{5000};    // mode 1: data from the phone after a heartbeat
  std::atomic<int> no_device_check_ms{500};   // before an abnormal end counts the phones
  std::atomic<int> video_read_pause_ms{500};  // after a video payload read failed
  // Time-outs without progress (500 ms each) allowed for the rest of a message the phone
  // took part of, before the link ends.
  std::atomic<int> send_finish_limit{10};
};

// What the phone answered to the ADB-copy request.
struct AdbCopy {
  static constexpr uint32_t kPathMax = 255;
  int copy = -1, busybox = -1, dex = -1;  // -1 until the phone first answers
  std::string path;                       // the phone's folder with the helper programs
};

class LinkSession final : public InputEnv {
 public:
  LinkSession() = default;
  ~LinkSession();  // shutdown(): a process may end without calling kl_link_shutdown
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  // Session state back to its start values (before a phone is prepared). A session that
  // still runs is stopped first and its thread joined; one whose end was reported is
  // waited for (bounded).
  void reset();
  // Starts the session thread; -1 while a session thread still runs or a shutdown is
  // under way. A session whose end was reported is waited for (bounded); called on that
  // session's own thread (from its end's callbacks), the next session runs on the same
  // thread once this one has finished.
  int start(int vid, int pid, int audio);
  // Requested stop: the session's end is not reported as the phone's.
  void stop();
  // Gives back what the session holds; a second call finds nothing left to do.
  void release();
  void clear_source(int exit_type);
  // Stops the session and joins every thread the session started. Idempotent.
  void shutdown();
  // Threads of this object that are still joinable (tests).
  int live_threads();

  // The receive loop: runs until the link ends, then reports the end.
  void receive_loop();
  // Sets running unless a stop was requested; false when stopped.
  bool begin_running();

  // InputEnv
  uint32_t capture_mode() override { return static_cast<uint32_t>(capture_mode_.load()); }
  InputScreen screen() override;
  bool capture_video() override { return capture_video_.load() != 0; }
  int send_block(std::span<const uint8_t, 512> block) override;

  // Sends one 512-byte block under the send mutex; 0 or the transfer result.
  int send_single_block(const uint8_t* block, int timeout_limit);
  // Sends one whole message (its parts in order) under the send mutex. 0, or the first
  // failure with *failed_part set to its index. A message the phone took part of is
  // finished (bounded by timings.send_finish_limit); when that fails too the link ends
  // with exit type 1, since the phone would read the next message as this one's rest.
  int send_message(std::span<const std::span<const uint8_t>> parts, int timeout_limit,
                   int* failed_part = nullptr);

  // Flags written by one thread and polled by others.
  std::atomic<int> vid{0}, pid{0}, use_audio{0};
  std::atomic<int> stop_requested{0};
  std::atomic<int> aoa_ready{0};
  std::atomic<int> aoa_function{0};
  std::atomic<int> running{0};
  std::atomic<int> exit_type{0};
  std::atomic<int> connect_status{KSLINK_STATUS_NORMAL_END};
  std::atomic<int> mirror_status{KSLINK_MIRROR_STATUS_DISABLE};
  std::atomic<int> source_active{1};
  std::atomic<int> paused{0};
  std::atomic<int> heartbeat_mode{0};
  std::atomic<int> no_device{0};
  std::atomic<int> capture_mode_{0};
  std::atomic<int> screen_lock_state{0};
  std::atomic<int> capture_video_{0};
  std::atomic<int> recv_msg_aver_time{0};
  std::atomic<int> display_code{0};
  std::atomic<int> screen_width{0}, screen_height{0}, screen_extra{0};

  // Heartbeat request and response events. They live as long as the session object, so
  // a thread that signals one after the release never touches a closed object.
  platform::Event heartbeat_req{false};
  platform::Event heartbeat_rsp{false};

  std::mutex clear_source_mutex;  // guards the test-and-clear of source_active
  std::mutex send_mutex;          // every whole outgoing message on the OUT endpoint
  std::mutex recv_mutex;          // every read of the IN endpoint
  std::mutex identify_mutex;      // guards identify_section (and the reads of its strings)
  std::string identify_section = "aoa_identify";

  std::mutex adb_copy_mutex;  // guards adb_copy
  AdbCopy adb_copy;

  LinkCallbacks callbacks;
  LinkTimings timings;
  VideoPath video;

  // Points where a test can act inside the session thread, e.g. to land a stop there. Set
  // them before kl_aoa_start and clear them after the session ended.
  struct TestHooks {
    std::function<void()> after_holding;        // the accessory is held, nothing started yet
    std::function<void()> before_receive_loop;  // the session is set up, the loop not begun
  } test_hooks;

 private:
  void session_main();
  void run_session();
  // The fields a new session starts from; called with thread_mutex held.
  void begin_session(int vid, int pid, int audio);
  // Stops a running session (or waits for one whose end was reported) and joins its
  // thread; nothing when called on the session thread itself.
  void end_session_for_reset();
  int connect();
  void start_heartbeat();
  void stop_heartbeat();
  void heartbeat_main();
  void fail_link(int exit);
  void set_exit_type(int exit);
  void mark_holding();
  void start_session_threads();

  // Guards stop_requested against running: a stop either comes before the loop sets
  // running (and the loop never starts) or clears it afterwards.
  std::mutex run_mutex;
  // Guards session_thread, session_done, session_ending, restart_pending, restart_ids and
  // shutting_down.
  std::mutex thread_mutex;
  std::condition_variable session_done_cv;  // session_done set, or a shutdown began
  std::thread session_thread;
  bool session_done = true;      // the session thread's body has returned
  bool session_ending = false;   // its end was reported, or a stop requested
  bool restart_pending = false;  // a start from the session's own end: run the next one
  struct {
    int vid = 0, pid = 0, audio = 0;
  } restart_ids;
  int shutting_down = 0;  // shutdowns under way: starts are refused meanwhile
  // Guards the release steps, holding and heartbeat_thread, so that two releases never
  // overlap and the second finds nothing left to do.
  std::mutex release_mutex;
  bool holding = false;  // the accessory was opened and not yet released
  std::thread heartbeat_thread;
  std::atomic<int> heartbeat_running{0};
};

LinkSession& session();

// Calls a registered callback, if any.
template <typename Fn, typename... Args>
void call_cbk(const std::atomic<Fn>& cbk, Args... args) {
  if (Fn fn = cbk.load()) fn(args...);
}

}  // namespace kslink
