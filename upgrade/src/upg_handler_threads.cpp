/*
 * Runs each piece of work on its own thread, kept in a list slot that the thread marks done when
 * its work returns. Finished threads are joined by the next admitted start() or by join_all().
 * Leaving takes close() before join_all(), or a new thread could slip in behind the join.
 */
#include "upgrade/src/upg_handler_threads.h"

#include <algorithm>

namespace upg {

HandlerThreads::~HandlerThreads() {
  close();
  join_all();
}

void HandlerThreads::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
}

void HandlerThreads::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  room_.notify_all();
}

size_t HandlerThreads::running_locked() const {
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.done; }));
}

size_t HandlerThreads::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_locked();
}

bool HandlerThreads::start(std::function<void()> work) {
  std::list<Slot> ended;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a limit of 32, 31 unfinished threads let this pass and 32 make it wait; finished but
    // unjoined ones do not count.
    room_.wait(lock, [&] { return !open_ || running_locked() < limit_; });
    if (!open_) return false;
    for (auto it = slots_.begin(); it != slots_.end();) {
      const auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), slots_, it);
      it = next;
    }
    // List iterators survive splicing, so the thread's captured slot stays valid in whichever list
    // holds it.
    const auto slot = slots_.emplace(slots_.end());
    // The new thread touches its slot only under mutex_, held here until it is stored.
    slot->thread = std::thread([this, slot, work = std::move(work)] {
      work();
      {
        std::lock_guard<std::mutex> done_lock(mutex_);
        slot->done = true;
      }
      room_.notify_all();
    });
  }
  for (Slot& slot : ended) slot.thread.join();
  return true;
}

void HandlerThreads::join_all() {
  // Joined only after mutex_ is released, since each thread needs it to set done; joining under it
  // would deadlock.
  std::list<Slot> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto self = std::this_thread::get_id();
    for (auto it = slots_.begin(); it != slots_.end();) {
      const auto next = std::next(it);
      if (it->thread.get_id() != self) taken.splice(taken.end(), slots_, it);
      it = next;
    }
  }
  // Spliced slots stay where their threads find them until the joins are done.
  for (Slot& slot : taken) slot.thread.join();
}

}  // namespace upg
