// Hot-plug notices of a host library that produces them while it handles events (libusb):
// an event thread handles events in bounded rounds and hands each notice to a
// HotplugDispatcher, whose own thread runs the registered callbacks. A callback therefore
// never runs on the event thread, and may deregister itself or drop the last reference to
// the context that owns the pump: stop() then joins the event thread (never the caller's
// own) and the dispatcher lets its thread end by itself once the callback returned.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "usb/usb_host.h"
#include "usb/virtual_hotplug.h"

namespace usb {

class HotplugPump {
 public:
  struct Notice {
    std::shared_ptr<Device> device;
    HotplugEvent event;
  };
  struct Source {
    std::function<int()> handle_events;         // one bounded round: 0 or an error
    std::function<void()> interrupt;            // makes a round in progress return soon
    std::function<std::vector<Notice>()> take;  // the notices produced so far
  };
  // Pause after a failed round of event handling, so that a lasting failure does not spin.
  static constexpr int kFailurePauseMs = 50;

  explicit HotplugPump(Source source);
  ~HotplugPump();
  HotplugPump(const HotplugPump&) = delete;
  HotplugPump& operator=(const HotplugPump&) = delete;

  // Registers a callback; the first one starts the threads. Returns a handle > 0, or
  // kErrorNoMem when the event thread cannot start.
  int add(HotplugCallback callback);
  // After it returns the callback is not called again; a call in progress has returned
  // unless remove() is called from within a callback.
  void remove(int handle);
  // Stops both threads; later notices are dropped. May be called twice, and from within a
  // callback.
  void stop();

 private:
  void run();

  const Source source_;
  vbus::HotplugDispatcher dispatcher_;
  std::mutex mu_;               // guards stopping_ and thread_
  std::condition_variable cv_;  // wakes the pause after a failed round
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace usb
