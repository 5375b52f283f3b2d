// Between the host and the head unit: host commands become the head unit's commands, the
// head unit's notices become host states, and every call into the host runs on the worker
// pool. The state lives in one object behind the KS_ functions.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "frontend/hu/hu_main.h"
#include "frontend/winCEThreadtool.h"

namespace sdk {

// The host's four callbacks (KS_initialize).
using StateCallback = void (*)(int state, int parameter);
using AllocCallback = void* (*)(int length);
using DataCallback = void (*)(void* data, int length);
using FourthCallback = void (*)(void* pointer);

struct HostCallbacks {
  StateCallback state = nullptr;
  AllocCallback alloc = nullptr;
  DataCallback data = nullptr;
  FourthCallback fourth = nullptr;  // stored, never called
};

// Host states, with the head-unit notice each comes from (-1: the notice is ignored).
enum HostState {
  kStateHuStarted = 1,
  kStateConnected = 2,
  kStateProgress = 3,
  kStateDisconnected = 4,
  kStateError = 5,
  kStateWindowShown = 6,
  kStateWindowHidden = 7,
  kStateAppInstalling = 8,
  kStateAppInstalled = 9,
  kStateAppInstallFailed = 10,
  kStatePhoneAttached = 11,
  kStatePhoneDetached = 12,
  kStateMirrorAvailable = 14,
  kStateMirrorUnavailable = 15,
};
int host_state_for_notice(int notice);

// Commands to the head unit (handle_sdk_msg).
enum HuCommand {
  MQ_SDK2HU_UNKNOWN = 0,
  MQ_SDK2HU_MIRROR_ON = 1,
  MQ_SDK2HU_MIRROR_OFF = 2,
  MQ_SDK2HU_SEND_DATA = 3,
  MQ_SDK2HU_RECEIVE_OK = 4,
};

struct MessageTimings {
  // Longest a poster waits for its item to start; every worker may be stuck in a host
  // callback, and the link must not hang on it for ever.
  std::atomic<int> start_wait_ms{5000};
};

class MessageProcess final : public HuHostSink {
 public:
  static constexpr int kWorkers = 16;

  // Stores the callbacks and starts the pool (initMsgProcess). false when no worker starts.
  bool Init(const HostCallbacks& callbacks);
  // Forgets the callbacks and stops the pool; items not started are dropped (an app
  // message among them is freed). May be called twice.
  void Deinit();

  // A head-unit notice: delivered to the host as its state (the table of host states).
  void HandleHUMsg(int notice, int parameter);
  // A phone app message in a buffer from AllocAppMsg: given to the host in state 2, and
  // acknowledged to the phone in any case. 1 when length > 0, else 0.
  int RecvAppMsg(void* data, int length);
  // Memory for a phone app message from the host's allocator; null when there is none.
  void* AllocAppMsg(int length);
  // Hands a command to the head unit on the caller's thread; returns 1.
  int MsgQueue2HU(int command, int size);
  // 0 mirroring on, 1 off; -1 for another mode.
  int SwitchMirrorMode(int mode);

  int process_state() const { return state_.load(); }
  // Where MsgQueue2HU hands commands: null (the default) is the head unit's handle_sdk_msg.
  // For tests.
  using CommandSink = void (*)(int command, int size);
  void set_command_sink(CommandSink sink) { command_sink_ = sink; }
  MessageTimings& timings() { return timings_; }

  void handle_hu_msg(int notice, int parameter) override { HandleHUMsg(notice, parameter); }
  void* alloc_app_msg(int length) override { return AllocAppMsg(length); }
  int recv_app_msg(void* data, int length) override { return RecvAppMsg(data, length); }

 private:
  void processSendState(int state, int parameter, bool always);
  // Posts call and waits (bounded) until a worker has started it. dropped runs instead of
  // call when the pool drops the item.
  void post_and_wait_start(std::function<void()> call, std::function<void()> dropped);
  HostCallbacks callbacks() const;

  mutable std::mutex callbacks_mu_;  // guards callbacks_
  HostCallbacks callbacks_;
  // The last state below 6 given to the host, and the last parameter given with any state.
  std::atomic<int> state_{0};
  std::atomic<int> parameter_{0};
  std::atomic<bool> overrun_logged_{false};  // the bounded wait ran out (logged once)
  MessageTimings timings_;
  std::atomic<CommandSink> command_sink_{nullptr};
  ThreadPool pool_;
};

MessageProcess& message_process();

}  // namespace sdk
