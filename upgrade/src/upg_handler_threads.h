// One thread per received message, bounded and joined: a message waits for room when
// the limit is reached, and the owner joins every thread when the character leaves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace upg {

class HandlerThreads {
 public:
  static constexpr size_t kDefaultLimit = 32;

  explicit HandlerThreads(size_t limit = kDefaultLimit) : limit_(limit) {}
  // Joins every thread; not to be run on one of them.
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Admits new threads again.
  void open();
  // Admits no new thread and wakes a start() that waits for room.
  void close();
  // Runs work on a new thread, waiting while the limit is reached. false when closed.
  bool start(std::function<void()> work);
  // Joins every thread but the calling one (a handler that makes its own character
  // leave); that one is joined by a later start() or join_all() once it has ended.
  void join_all();
  // Threads that have not ended yet.
  size_t running();

 private:
  struct Slot {
    std::thread thread;
    bool done = false;
  };
  size_t running_locked() const;

  const size_t limit_;
  std::mutex mutex_;  // guards slots_ (and each slot's done flag) and open_
  std::condition_variable room_;
  std::list<Slot> slots_;
  bool open_ = false;
};

}  // namespace upg
