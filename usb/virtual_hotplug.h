// Hot-plug callbacks of a virtual bus, run in attach/detach order on one dispatcher thread
// that the bus owns (started with the first registration, joined by stop()).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "usb/usb_host.h"

namespace usb::vbus {

class HotplugDispatcher {
 public:
  HotplugDispatcher();
  ~HotplugDispatcher();
  HotplugDispatcher(const HotplugDispatcher&) = delete;
  HotplugDispatcher& operator=(const HotplugDispatcher&) = delete;

  // Returns a handle > 0.
  int add(HotplugCallback callback);
  // After it returns the callback is not called again; a call in progress has returned
  // unless remove() is called from within a callback.
  void remove(int handle);
  // Queues an event for the registered callbacks (dropped when there are none).
  void post(std::shared_ptr<Device> device, HotplugEvent event);
  // Stops and joins the thread; later events are dropped.
  void stop();

 private:
  // Kept by the thread too, so that a bus destroyed from within a callback stays safe.
  struct State {
    std::mutex mu;  // guards every field below
    std::condition_variable cv;
    std::map<int, HotplugCallback> callbacks;
    std::deque<std::pair<std::shared_ptr<Device>, HotplugEvent>> events;
    int next_handle = 0;
    int running = 0;  // handle of the callback in progress, 0 when none
    bool stopping = false;
    std::thread::id thread_id;
  };
  static void run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
  std::mutex thread_mu_;  // guards thread_
  std::thread thread_;
};

}  // namespace usb::vbus
