// The link session's state object, shared by the session, message and control modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "libkslink/ks_link.h"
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

// Flags are written by one thread and polled by others, hence atomics.
struct LinkSession {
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
  std::atomic<int> heartbeat_running{0};
  std::atomic<int> heartbeat_mode{0};
  std::atomic<int> no_device{0};
  std::atomic<int> capture_mode{0};
  std::atomic<int> screen_lock_state{0};
  std::atomic<int> capture_video{0};
  std::atomic<int> recv_msg_aver_time{0};

  // Heartbeat request and response events. They live as long as the process, so that a
  // thread that signals one after the release never touches a closed object.
  platform::Event heartbeat_req{false};
  platform::Event heartbeat_rsp{false};

  std::mutex clear_source_mutex;  // guards the test-and-clear of source_active
  std::mutex send_mutex;          // every whole outgoing message on the OUT endpoint
  std::mutex recv_mutex;          // every read of the IN endpoint
  std::mutex identify_mutex;      // guards identify_section (and the reads of its strings)
  std::string identify_section = "aoa_identify";

  // Guards session_thread (start, join).
  std::mutex thread_mutex;
  std::thread session_thread;

  LinkCallbacks callbacks;
};

LinkSession& session();

// Calls a registered callback, if any.
template <typename Fn, typename... Args>
void call_cbk(const std::atomic<Fn>& cbk, Args... args) {
  if (Fn fn = cbk.load()) fn(args...);
}

// Sends one 512-byte block under the send mutex; 0 or the transfer result.
int send_single_block(const uint8_t* block, int timeout_limit);
// Starts or stops the parts of the link that connect starts (heartbeat, touch path).
int start_link_services();
void stop_link_services();

}  // namespace kslink
