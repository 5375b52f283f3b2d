// The pool of worker threads on which every call into the host runs, so that the link's
// and the window's threads never run host code themselves.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sdk {

class ThreadPool {
 public:
  using Work = std::function<void()>;

  ThreadPool() = default;
  ~ThreadPool() { Destroy(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts count workers (InitializeThreadPool). false when none could start; a pool that
  // runs already is left as it is.
  bool Initialize(int count);
  // Queues one item (PostWorkItem); the workers take items in the order they were posted.
  // false when the pool does not run (the item is dropped).
  bool Post(Work work);
  // Stops the workers and joins them; items still queued are dropped without running.
  // Waits for items that run: a host callback that never returns blocks it. May be called
  // twice. Not from a worker.
  void Destroy();
  bool running() const;

 private:
  void worker();

  // Guards queue_, stopping_ and workers_.
  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<Work> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::mutex life_mu_;  // serialises Initialize and Destroy
};

}  // namespace sdk
