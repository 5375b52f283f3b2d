// The upgrade channel's state: one object per process holding the four characters'
// queues, callbacks, transfer state, package memory, message threads and stop-waits. The
// extern "C" functions of kslink_upg.h forward to it; tests reset it between cases.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frontend/CMsgQueue.h"
#include "upgrade/src/CShareMemory.h"
#include "upgrade/src/kslink_upg.h"
#include "upgrade/src/upg_handler_threads.h"
#include "upgrade/src/upg_tables.h"

namespace upg {

// Transfer states of the upgrade program and the head-unit part.
enum TransferState { kIdle = 0, kTransferring = 1, kUpdating = 2 };

// One way an event sender sends: when called by `caller`, event from -> to.
struct EventRoute {
  int caller;
  int from;
  int to;
  int event;
};

class Channel {
 public:
  static constexpr int kDefaultStopWaitMs = 5000;
  static constexpr const char* kPackageName = "UPG_SHM";

  Channel() = default;
  ~Channel() { reset(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int initialize(int character, const KslinkUpgCallbackFuncs* funcs);
  int uninitialize(int character);

  int send(int from, int to, int event, int param);
  // The event senders: the route whose caller is `character`, or 0 when none is.
  int send_event(int character, std::initializer_list<EventRoute> routes, int param);
  int handle(int character, int event, int param);

  int transfer_pkg_end(int character, int param);
  int update_end(int character, int param);
  int pkg_data_recved(int character, const void* data, int length);
  int pkg_data_get(int character, unsigned char** buffer);
  int shm_new(int character);

  int start_process(int character);
  int stop_process(int character, int target);
  int exit_begin(int character, int target);
  int kill_process(const char* name);
  int get_process_pid(const char* name, int* pid);
  int app_stop_wait(int character);
  int handle_app_exit(int from, const char* name, int result);
  void mark_stopped(int character, int result);

  int transfer_state(int character) const;
  bool joined(int character) const;
  // Makes every joined character leave; the object is as new.
  void reset();
  // How long a stop waits for the target's answer before killing it.
  void set_stop_wait_ms(int ms) { stop_wait_ms_ = ms; }

 private:
  struct StopWait {
    std::mutex mutex;  // guards stopped and result
    std::condition_variable changed;
    bool stopped = false;
    int result = 0;
  };

  struct Character {
    std::atomic<bool> joined{false};
    // What this character waits for an answer to, so that an answer is taken only once and
    // only when asked for: the head-unit part's transfer request (event 1, answered by 3)
    // and its chunk in flight (event 5 with its length, answered by 6; -1 when none).
    std::atomic<bool> transfer_requested{false};
    std::atomic<int> chunk_in_flight{-1};
    std::mutex callbacks_mutex;  // guards callbacks
    KslinkUpgCallbackFuncs callbacks{};
    // The upgrade program's and the head-unit part's transfer state; the HMI's is
    // kTransferring from its transfer begin (event 3) to the transfer's end (event 4).
    std::atomic<int> transfer_state{kIdle};
    std::mutex package_mutex;  // guards package and package_buffer
    std::unique_ptr<CShareMemory> package;
    std::vector<uint8_t> package_buffer;        // the upgrade program's; empty when none
    std::array<CMsgQueue, kQueueCount> queues;  // by queue index; only its own are open
    HandlerThreads handlers;
    StopWait stop;
  };

  // 0 when the caller may act, else -1 (logged).
  int check_joined(int character, const char* function);
  // True while a character is joined or a handler thread of one still runs.
  bool threads_running();
  // Sets KSLINK_DEBUG to a configured level when that is safe (see its definition).
  void apply_log_level(const std::string& level);
  // The target's answer to a stop (1 when none came in time); nullopt as soon as the
  // waiting character (UPG_CHARACTER_UNK: none) has left.
  std::optional<int> wait_stopped(int target, int waiter);
  // Wakes every stop-wait so that it looks again at its waiter.
  void wake_stop_waits();
  void discard_waiting(int character, int target);
  void on_message(int character, const uint8_t* data, uint32_t length);
  // Empties a joining character's queues of what an earlier run left there (logged), but
  // for what may be sent to a character before it joins; that is handed on afterwards.
  std::vector<std::array<uint8_t, UPG_MSG_SIZE>> discard_left_messages(int character);
  // Why a received message does not fit the receiver's state (nullptr when it does); an
  // answer that fits is taken, so that a second one does not.
  const char* out_of_place(int character, int event);
  // Notes (on) or forgets what a message about to be sent asks an answer to.
  void await_answer(int from, int event, int param, bool on);
  // The package memory of a transfer that could not begin: the peer and the character's
  // own handler hear that the transfer ended with -1.
  int package_refused(int character);
  int report_exit(int from, int target, int result);
  void close_queues(Character& c);
  void release_package(Character& c);
  KslinkUpgCallbackFuncs callbacks_of(int character);
  int call_event(int character, int event, int param, bool named = false);
  // A callback that takes only the parameter (HandleUpgradeReceive, HandleUpgradePrepare).
  using ParamSlot = int (*KslinkUpgCallbackFuncs::*)(int);
  int call_param(int character, ParamSlot slot, const char* name, int param);
  int open_package(int character, bool with_buffer);

  // Serialises joining and the two steps of leaving (the handler threads are joined
  // between them, without it); guards the process's KSLINK_DEBUG.
  std::mutex join_mutex_;
  std::array<Character, kCharacterSlots> characters_;
  std::atomic<int> stop_wait_ms_{kDefaultStopWaitMs};
};

// The process-wide channel behind the extern "C" functions. It is never destroyed, so that
// a handler thread may end the process while the channel is still joined.
Channel& channel();

// Removes the channel's queues, package memory and mutex of the current namespace.
void remove_channel_objects();

// The name a character's process is found by: the last part of its configured start path
// ("qivmain" for the HMI by default); "" for the head-unit part, which has no process.
std::string process_name(int character);

}  // namespace upg
