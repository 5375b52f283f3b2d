// Threads that end by themselves (one per client, one per engineering request): started
// here, reaped when done, and all joined by close_and_join().
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace host {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { close_and_join(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Starts fn on a new thread (joining the finished ones first); false once closed.
  bool start(std::function<void()> fn);
  // Refuses new threads and joins every one. May be called twice.
  void close_and_join();
  // Opens the set again after close_and_join().
  void open();
  // Threads started and not yet ended.
  size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reap_locked();

  mutable std::mutex mutex_;  // entries_, closed_
  std::list<std::unique_ptr<Entry>> entries_;
  bool closed_ = false;
};

}  // namespace host
