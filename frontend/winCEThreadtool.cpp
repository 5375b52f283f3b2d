// Worker pool: a first-in first-out list of items, taken by one worker each.
#include "frontend/winCEThreadtool.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "frontend/frontend_log.h"
#include "platform/platform.h"

namespace sdk {

// Takes life_mu_ before mu_, as Destroy does. Since Destroy keeps life_mu_ until its joins are
// done, stopping_ is not reset while old workers still have to see it.
bool ThreadPool::Initialize(int count) {
  std::lock_guard<std::mutex> life(life_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!workers_.empty()) return true;
  stopping_ = false;
  for (int i = 0; i < count; ++i) {
    try {
      workers_.emplace_back([this] { worker(); });
    } catch (const std::exception& e) {
      FRONTEND_ERROR("CreateThread failed: %s\n", e.what());
      // Workers started before the failure are kept, so a smaller pool still counts as success.
      break;
    }
  }
  return !workers_.empty();
}

bool ThreadPool::Post(Work work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (workers_.empty() || stopping_) return false;
    queue_.push_back(std::move(work));
  }
  // Notified after the unlock, so the woken worker need not wait for this thread to release mu_.
  work_ready_.notify_one();
  return true;
}

void ThreadPool::Destroy() {
  std::lock_guard<std::mutex> life(life_mu_);
  std::vector<std::thread> workers;
  std::deque<Work> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    workers = std::move(workers_);
    workers_.clear();
  }
  work_ready_.notify_all();
  // Joined without mu_, which each worker needs to wake, see stopping_ and return.
  for (std::thread& t : workers) t.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(queue_);
  }
  // Dropped items are destroyed here, outside the lock: what they hold (a poster's start
  // gate) may wake their posters.
}

bool ThreadPool::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !workers_.empty() && !stopping_;
}

void ThreadPool::worker() {
  pthread_setname_np(pthread_self(), "sdk-worker");
  FRONTEND_DEBUG("CreateThread ThreadId = 0x%x\n", platform::current_thread_id());
  for (;;) {
    Work work;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is touched, so on a stop the remaining items stay there for
      // Destroy to drop.
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without mu_, so other workers can take items meanwhile and the item itself may call
    // Post.
    work();
  }
}

}  // namespace sdk
