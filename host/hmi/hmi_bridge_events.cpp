// The HMI bridge's named events: creation, the event thread and what each waited event
// does (see hmi_bridge.h).
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "host/hmi/hmi_bridge.h"
#include "host/hmi/hmi_link_texts.h"
#include "host/hmi/hmi_log.h"
#include "platform/poll_wait.h"

namespace host::hmi {
namespace {

// Opens the HMI's named events and runs one thread that turns each signal into a change of the
// link view. Creation happens once under init_mu_; start() then launches the loop, and stop() sets
// the stop event and joins the thread. Each consumed signal goes through on_waited_event(), which
// acts on it directly or hands it to a Bluetooth or engineering-mode handler. Handlers change the
// shared view under mu_ and collect signals, frames and mirror-mode changes in an Effects list,
// which runs once the lock is released.
constexpr int kPollFailurePauseMs = 100;  // after a failed wait, before waiting again

}  // namespace

bool HmiBridge::init() {
  std::lock_guard<std::mutex> lock(init_mu_);
  if (init_done_) return init_ok_;
  // Set before the first open, so a failed attempt is final: later calls return init_ok_, which is
  // still false, and start() fails with it.
  init_done_ = true;
  for (int i = 0; i < kWaitedEventCount; ++i) {
    if (!waited_[i].open(kWaitedEventNames[i])) {
      HMI_ERROR("waited event %s cannot be created\n", kWaitedEventNames[i]);
      return false;
    }
  }
  // Signalled only after all waited events are open, so an answer naming the platform finds its
  // event in place although the event thread is not running yet. A failure here is logged and does
  // not fail init().
  if (!platform::signal_named_event(kRequestPlatform)) {
    HMI_ERROR("event %s cannot be signalled\n", kRequestPlatform);
  }
  const std::pair<KeptEvent, const char*> kept[] = {
      {kKeptConnectWithoutBt, kConnectWithoutBt},
      {kKeptUsbDisconnect, kUsbDisconnect},
      {kKeptInitializeSuccess, kInitializeSuccess},
  };
  for (const auto& [which, name] : kept) {
    if (!kept_[which].open(name)) {
      HMI_ERROR("event %s cannot be created\n", name);
      return false;
    }
  }
  init_ok_ = true;
  return true;
}

bool HmiBridge::start() {
  // Called before the lock is taken because init() locks init_mu_ itself and the mutex is not
  // recursive.
  if (!init()) return false;
  std::lock_guard<std::mutex> lock(init_mu_);
  if (thread_.joinable()) return false;
  // The stop event is manual-reset and stays set after an earlier stop(); without this reset a
  // restarted thread would end at its first wait.
  stop_.reset();
  thread_ = std::thread([this] { event_loop(); });
  return true;
}

void HmiBridge::stop() {
  std::lock_guard<std::mutex> lock(init_mu_);
  if (!thread_.joinable()) return;
  stop_.set();
  // After the join thread_ is no longer joinable, which makes a second stop() return at once and
  // lets start() run again.
  thread_.join();
}

void HmiBridge::signal_initialize_success() {
  if (!kept_[kKeptInitializeSuccess].set()) {
    HMI_ERROR("event %s cannot be signalled\n", kInitializeSuccess);
  }
}

void HmiBridge::event_loop() {
  if (!platform::signal_named_event(kHostStatusRequest)) {
    HMI_ERROR("event %s cannot be signalled\n", kHostStatusRequest);
  }
  // Slot i belongs to waited_[i] and to the WaitedEvent value i; the extra last slot, index 13, is
  // the stop event.
  pollfd fds[kWaitedEventCount + 1];
  for (int i = 0; i < kWaitedEventCount; ++i) fds[i] = {waited_[i].fd(), POLLIN, 0};
  fds[kWaitedEventCount] = {stop_.fd(), POLLIN, 0};
  bool failure_logged = false;
  for (;;) {
    if (platform::poll_retry(fds, kWaitedEventCount + 1, platform::kWaitInfinite) < 0) {
      if (!failure_logged)
        HMI_ERROR("waiting for the HMI's events failed: %s\n", std::strerror(errno));
      failure_logged = true;
      // Pausing on the stop event instead of sleeping keeps a lasting poll failure from spinning,
      // while stop() can still end the thread at once.
      if (stop_.wait(kPollFailurePauseMs)) return;
      continue;
    }
    // Stop is checked first, so events that became ready in the same wake are left unhandled.
    if ((fds[kWaitedEventCount].revents & POLLIN) != 0) return;
    for (int i = 0; i < kWaitedEventCount; ++i) {
      // Only a signal this thread really consumes is acted on. Events ready in the same wake run
      // in index order, not in order of arrival: with 10 and 11 both set, Bluetooth connect is
      // handled before disconnect.
      if ((fds[i].revents & POLLIN) != 0 && waited_[i].try_consume()) {
        on_waited_event(i);
        ++events_handled_;
      }
    }
  }
}

void HmiBridge::on_waited_event(int index) {
  HMI_INFO("event %s\n", kWaitedEventNames[index]);
  Effects effects;
  switch (index) {
    case kMirrorAppRun:
      // Mirroring is turned on only while the HMI's last window report was link in. The status
      // starts as link out, so a run request before any report gets MIRROR_RUN_ERROR.
      if (window_status_ == kWindowLinkIn) {
        add_mirror_mode(effects, kMirrorModeOn);
      } else {
        add_to_client(effects, kModuleAssistant, "MIRROR_RUN_ERROR");
      }
      break;
    case kResponsePyrse:
    case kResponseGrenvil: {
      std::lock_guard<std::mutex> lock(mu_);
      platform_ = index == kResponsePyrse ? kPlatformPyrse : kPlatformGrenvil;
      break;
    }
    case kWindowLinkInEvent:
      window_status_ = kWindowLinkIn;
      break;
    case kWindowLinkOutEvent:
      window_status_ = kWindowLinkOut;
      break;
    case kAssistRunning: {
      // The guard ends with this case block, so mu_ is free again before run() below sends the
      // frame and then signals the USB connect event.
      std::lock_guard<std::mutex> lock(mu_);
      platform_ = kPlatformPyrse;
      add_to_phone(effects, kModuleHost, "LINK_SUCCESS", platform_);
      add_signal(effects, kUsbConnect);
      break;
    }
    // This handler and the next two do their own locking and effects, hence return instead of
    // break.
    case kBtConnect:
      on_bt_connect();
      return;
    case kBtDisconnect:
      on_bt_disconnect();
      return;
    case kEngineeringMode:
      on_engineering_mode();
      return;
    default:  // the network events and the end of mirroring: nothing to do
      break;
  }
  run(effects);
}

void HmiBridge::on_bt_connect() {
  Effects effects;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (engineering_ || bt_connected_) {
      HMI_INFO("Bluetooth connect ignored (%s)\n", engineering_ ? "engineering mode" : "connected");
      return;
    }
    bt_connected_ = true;
    // Both addresses are read afresh on each accepted connect and stored before the link-in check,
    // which runs under the same lock.
    head_unit_address_ = read_address_mapping(kHeadUnitBtAddressMapping);
    car_address_ = read_address_mapping(kCarBtAddressMapping);
    HMI_INFO("Bluetooth connected: car \"%s\", head unit \"%s\"\n", car_address_.c_str(),
             head_unit_address_.c_str());
    check_link_in_locked(true, effects);
  }
  run(effects);
}

void HmiBridge::on_bt_disconnect() {
  Effects effects;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (engineering_ || !bt_connected_) {
      HMI_INFO("Bluetooth disconnect ignored (%s)\n",
               engineering_ ? "engineering mode" : "not connected");
      return;
    }
    bt_connected_ = false;
    // When the link was not in, only the Bluetooth flag changes and the effects list stays empty.
    if (link_in_) {
      add_kept_signal(effects, kKeptConnectWithoutBt);
      add_mirror_mode(effects, kMirrorModeOff);
      link_in_ = false;
    }
  }
  run(effects);
}

void HmiBridge::on_engineering_mode() {
  // Only this thread opens the event, at its first signal, and keeps it open.
  constexpr KeptEvent which = kKeptEngineeringModeOk;
  if (!kept_[which].is_open() && !kept_[which].open(kEngineeringModeOk)) {
    HMI_ERROR("event %s cannot be created\n", kEngineeringModeOk);
  }
  kept_[which].set();
  std::lock_guard<std::mutex> lock(mu_);
  // Set even when the answer event could not be opened. From here on, Bluetooth connect and
  // disconnect events are ignored.
  engineering_ = true;
}

}  // namespace host::hmi
