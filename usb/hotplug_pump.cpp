/*
 * Runs an event thread that alternates between one round of event handling and posting the
 * resulting notices to the dispatcher. The first add() starts the thread, and stop() ends it for
 * good because stopping_ is never cleared. mu_ is not held during a round, so add() and stop()
 * need not wait for one.
 */
#include "usb/hotplug_pump.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "usb/libusb_log.h"

namespace usb {

HotplugPump::HotplugPump(Source source) : source_(std::move(source)) {}

HotplugPump::~HotplugPump() { stop(); }

int HotplugPump::add(HotplugCallback callback) {
  if (!callback) return kErrorInvalidParam;
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return kErrorNotSupported;
  const int handle = dispatcher_.add(std::move(callback));
  if (handle <= 0 || thread_.joinable()) return handle;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    LIBUSB_BACKEND_ERROR("hot-plug event thread not started: %s\n", e.what());
    // Undoes the registration so that a failed add() leaves nothing behind. thread_ stays empty,
    // so the next add() tries again.
    dispatcher_.remove(handle);
    return kErrorNoMem;
  }
  return handle;
}

void HotplugPump::remove(int handle) { dispatcher_.remove(handle); }

void HotplugPump::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Moved out under the lock so that one stop() joins the thread and a second finds nothing to
    // join.
    thread = std::move(thread_);
    cv_.notify_all();
  }
  if (thread.joinable()) {
    source_.interrupt();
    thread.join();  // callbacks never run on this thread, so it is never the caller's own
  }
  dispatcher_.stop();
}

void HotplugPump::run() {
  bool failing = false;  // inside a run of failed rounds, logged once
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    const int r = source_.handle_events();
    for (Notice& n : source_.take()) dispatcher_.post(std::move(n.device), n.event);
    // An interrupted round is no failure: the loop goes straight back to check stopping_.
    if (r >= 0 || r == kErrorInterrupted) {
      failing = false;
      continue;
    }
    if (!failing) LIBUSB_BACKEND_ERROR("hot-plug event handling failed: %s\n", error_name(r));
    failing = true;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(kFailurePauseMs), [this] { return stopping_; });
  }
}

}  // namespace usb
