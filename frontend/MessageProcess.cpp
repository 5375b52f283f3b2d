// Host states from head-unit notices, app messages to the host, and the pool's posts.
#include "frontend/MessageProcess.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <utility>

#include "frontend/frontend_log.h"

namespace sdk {
namespace {

// Opened by the worker when the item starts, or when the item is dropped unstarted.
class StartGate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // The predicate is tested before sleeping, so a gate opened before the wait is not missed; false
  // means the time ran out with the gate still closed.
  bool wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return open_; });
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Held by the posted item: runs `dropped` and opens the gate when the item is destroyed
// without having run.
struct PostedItem {
  // Shared separately from the item, so that the poster can wait on the gate without keeping the
  // item alive.
  std::shared_ptr<StartGate> gate;
  std::function<void()> call, dropped;
  std::atomic<bool> ran{false};
  ~PostedItem() {
    if (ran.load()) return;
    if (dropped) dropped();
    gate->open();
  }
};

}  // namespace

// Up to notice 16 the state is the notice less 4 (12 gives 8); state 13 is skipped, so 17 gives 14
// and 18 gives 15.
int host_state_for_notice(int notice) {
  switch (notice) {
    case 5:
      return kStateHuStarted;
    case 6:
      return kStateConnected;
    case 7:
      return kStateProgress;
    case 8:
      return kStateDisconnected;
    case 9:
      return kStateError;
    case 10:
      return kStateWindowShown;
    case 11:
      return kStateWindowHidden;
    case 12:
      return kStateAppInstalling;
    case 13:
      return kStateAppInstalled;
    case 14:
      return kStateAppInstallFailed;
    case 15:
      return kStatePhoneAttached;
    case 16:
      return kStatePhoneDetached;
    case 17:
      return kStateMirrorAvailable;
    case 18:
      return kStateMirrorUnavailable;
    default:
      return -1;
  }
}

bool MessageProcess::Init(const HostCallbacks& callbacks) {
  FRONTEND_DEBUG("MessageProcessSDK\n");
  {
    std::lock_guard<std::mutex> lock(callbacks_mu_);
    callbacks_ = callbacks;
  }
  // 0 is no host state, so the first notice after Init counts as a change.
  state_ = 0;
  parameter_ = 0;
  overrun_logged_ = false;
  return pool_.Initialize(kWorkers);
}

// Clearing the callbacks before the pool goes makes later notices find null and post nothing.
// Calls already posted carry their own copy of the function pointer.
void MessageProcess::Deinit() {
  {
    std::lock_guard<std::mutex> lock(callbacks_mu_);
    callbacks_ = HostCallbacks{};
  }
  pool_.Destroy();
  FRONTEND_DEBUG("MessageProcessDeinit!\n");
}

// Returns a copy, so the mutex is not held while host code runs.
HostCallbacks MessageProcess::callbacks() const {
  std::lock_guard<std::mutex> lock(callbacks_mu_);
  return callbacks_;
}

// Waits for the call to start, not to finish, and no longer than start_wait_ms; after that the
// poster goes on and the item remains queued.
void MessageProcess::post_and_wait_start(std::function<void()> call,
                                         std::function<void()> dropped) {
  auto item = std::make_shared<PostedItem>();
  item->gate = std::make_shared<StartGate>();
  item->call = std::move(call);
  item->dropped = std::move(dropped);
  std::shared_ptr<StartGate> gate = item->gate;
  const bool posted = pool_.Post([item] {
    // Set before anything else, so that the destructor does not also run `dropped` for a call that
    // was made. The gate opens before the call, so a slow host callback does not hold up the
    // poster.
    item->ran = true;
    item->gate->open();
    item->call();
  });
  if (!posted) {
    FRONTEND_ERROR("no worker pool: a call to the host is dropped\n");
    item.reset();  // runs `dropped`
    return;
  }
  // If the poster kept its reference, an item dropped by the pool would not be destroyed, its gate
  // would stay shut and the wait below would last the full limit.
  item.reset();  // the pool holds it now
  const int limit = timings_.start_wait_ms.load();
  if (gate->wait(limit)) {
    overrun_logged_ = false;
  } else if (!overrun_logged_.exchange(true)) {
    FRONTEND_ERROR(
        "no worker started a call to the host within %d ms (every worker busy in a host "
        "callback?); it stays queued\n",
        limit);
  }
}

void MessageProcess::processSendState(int state, int parameter, bool always) {
  if (!always) {
    // A progress state 3 with parameter 40 is sent once; the same pair again ends here, while 3
    // with 41 goes through.
    if (state == state_.load() && parameter == parameter_.load()) return;
    parameter_ = parameter;
    // States from 6 on are not stored, so RecvAppMsg still sees 2 after, say, state 8. For the
    // same reason a repeated 8 does not match and is sent again.
    if (state < 6) state_ = state;
  }
  const StateCallback cb = callbacks().state;
  if (cb == nullptr) return;
  FRONTEND_DEBUG(" gSendStateCallback\n");
  post_and_wait_start([cb, state, parameter] { cb(state, parameter); }, nullptr);
  FRONTEND_DEBUG("gSendStateCallback ksstate = %d, parameter = %d\n", state, parameter);
}

void MessageProcess::HandleHUMsg(int notice, int parameter) {
  FRONTEND_DEBUG("RecvHUMsgCallBack msg=%d..parameter=%d.\n", notice, parameter);
  const int state = host_state_for_notice(notice);
  if (state < 0) return;
  // The window's states are posted every time; the others only when they change.
  const bool always = notice == 10 || notice == 11;
  // Only progress carries its parameter. Elsewhere 0 replaces it, so that notice 6 arriving with
  // different parameters still counts as the same state.
  processSendState(state, notice == 7 ? parameter : 0, always);
}

// Calls the host's allocator directly on the caller's thread, because the buffer is needed as the
// result.
void* MessageProcess::AllocAppMsg(int length) {
  const AllocCallback alloc = callbacks().alloc;
  return alloc != nullptr ? alloc(length) : nullptr;
}

// The buffer has one owner at a time: it goes to the host, is freed by the dropped item, or is
// freed here.
int MessageProcess::RecvAppMsg(void* data, int length) {
  if (length <= 0) {
    // A message cut short comes back without data: nobody else frees its buffer.
    std::free(data);
    return 0;
  }
  FRONTEND_DEBUG("recDataCallBack stProcessState=%d.\n", state_.load());
  const DataCallback cb = callbacks().data;
  if (state_.load() == kStateConnected && cb != nullptr) {
    FRONTEND_DEBUG(" gProcessDataCallback\n");
    FRONTEND_DEBUG(" PostWorkItem\n");
    post_and_wait_start([cb, data, length] { cb(data, length); }, [data] { std::free(data); });
    FRONTEND_DEBUG(" WaitForSingleObject\n");
  } else {
    // Not delivered: the buffer is still ours to free.
    std::free(data);
  }
  FRONTEND_DEBUG(" MQ_SDK2HU_RECEIVE_OK\n");
  // Sent once the host's call has started or the wait has run out, so it does not mean that the
  // host has finished with the message.
  MsgQueue2HU(MQ_SDK2HU_RECEIVE_OK, 0);
  return 1;
}

int MessageProcess::MsgQueue2HU(int command, int size) {
  // Loaded once, so the null test and the call use the same pointer even if set_command_sink runs
  // in between.
  const CommandSink sink = command_sink_.load();
  if (sink != nullptr) {
    sink(command, size);
  } else {
    handle_sdk_msg(command, size);
  }
  return 1;
}

// Mode and command differ by one: mode 0 sends command 1 and mode 1 sends command 2.
int MessageProcess::SwitchMirrorMode(int mode) {
  switch (mode) {
    case 0:
      FRONTEND_DEBUG("SwitchMirrorMode MQ_SDK2HU_MIRROR_ON\n");
      return MsgQueue2HU(MQ_SDK2HU_MIRROR_ON, 0) == 1 ? 0 : -1;
    case 1:
      FRONTEND_DEBUG("SwitchMirrorMode MQ_SDK2HU_MIRROR_OFF\n");
      return MsgQueue2HU(MQ_SDK2HU_MIRROR_OFF, 0) == 1 ? 0 : -1;
    default:
      return -1;
  }
}

MessageProcess& message_process() {
  static MessageProcess* process = new MessageProcess;  // outlives every thread that reports
  return *process;
}

}  // namespace sdk
