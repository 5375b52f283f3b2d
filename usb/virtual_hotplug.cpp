/*
 * Queues device events and plays each one to the registered callbacks. add() starts the thread on
 * demand, post() wakes it, and run() calls one callback at a time with the lock released, so
 * callbacks may call back into the dispatcher. The running handle in the shared state lets
 * remove() wait for a call in progress. Where both locks are needed, thread_mu_ is taken first.
 */
#include "usb/virtual_hotplug.h"

namespace usb::vbus {

HotplugDispatcher::HotplugDispatcher() : state_(std::make_shared<State>()) {}

HotplugDispatcher::~HotplugDispatcher() { stop(); }

int HotplugDispatcher::add(HotplugCallback callback) {
  if (!callback) return kErrorInvalidParam;
  std::lock_guard thread_lock(thread_mu_);
  int handle = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return kErrorNotSupported;
    // Incrementing first makes handles start at 1, leaving 0 to mean "none" in running and "before
    // the first" in run().
    handle = ++state_->next_handle;
    state_->callbacks.emplace(handle, std::move(callback));
  }
  if (!thread_.joinable()) thread_ = std::thread(run, state_);
  return handle;
}

void HotplugDispatcher::remove(int handle) {
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(handle);
  // A callback that removes itself would otherwise wait here for its own return.
  if (std::this_thread::get_id() == state_->thread_id) return;
  state_->cv.wait(lock, [&] { return state_->running != handle; });
}

void HotplugDispatcher::post(std::shared_ptr<Device> device, HotplugEvent event) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping || state_->callbacks.empty()) return;
  state_->events.emplace_back(std::move(device), event);
  state_->cv.notify_all();
}

void HotplugDispatcher::stop() {
  std::thread thread;
  {
    std::lock_guard thread_lock(thread_mu_);
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->events.clear();
    state_->cv.notify_all();
    // Taken out under the locks but joined after they are released, since run() needs the state's
    // lock to finish. A second stop() finds nothing to join.
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  if (std::this_thread::get_id() == thread.get_id()) {
    // Called from within a callback: the thread ends once that callback returns, and it
    // keeps the state it uses alive by itself.
    thread.detach();
  } else {
    thread.join();
  }
}

void HotplugDispatcher::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  state->thread_id = std::this_thread::get_id();
  for (;;) {
    state->cv.wait(lock, [&] { return state->stopping || !state->events.empty(); });
    if (state->stopping) break;
    auto [device, event] = std::move(state->events.front());
    state->events.pop_front();
    // Each callback registered when its turn comes, in handle order; remove() may drop
    // one meanwhile.
    int last = 0;
    for (;;) {
      // Looked up by key because the map can change while unlocked: if handle 2 is removed while 1
      // runs, the search after 1 finds 3.
      auto it = state->callbacks.upper_bound(last);
      if (it == state->callbacks.end() || state->stopping) break;
      last = it->first;
      // The copy keeps the function alive if remove() erases its entry during the call.
      HotplugCallback callback = it->second;
      state->running = last;
      lock.unlock();
      callback(device, event);
      callback = nullptr;  // destroyed before the callback counts as returned
      lock.lock();
      state->running = 0;
      state->cv.notify_all();
    }
  }
}

}  // namespace usb::vbus
