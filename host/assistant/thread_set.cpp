// Owned short-lived threads.
#include "host/assistant/thread_set.h"

#include <utility>

namespace host {

// Each thread sets its entry's done flag when its function returns, and the next start joins and
// erases the entries so marked. The mutex guards the list and closed_, while done is atomic
// because the threads set it without the lock. A thread's plain pointer to its entry stays valid,
// since entries are destroyed only after the join.
bool ThreadSet::start(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  reap_locked();
  auto entry = std::make_unique<Entry>();
  Entry* raw = entry.get();
  entry->thread = std::thread([raw, fn = std::move(fn)] {
    fn();
    raw->done = true;
  });
  entries_.push_back(std::move(entry));
  return true;
}

void ThreadSet::reap_locked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadSet::close_and_join() {
  std::list<std::unique_ptr<Entry>> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // The entries are taken out and joined without the lock, so a thread that calls start or
    // running on its way out cannot deadlock with the join.
    entries.swap(entries_);
  }
  for (auto& entry : entries) entry->thread.join();
}

void ThreadSet::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = false;
}

size_t ThreadSet::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& entry : entries_) n += entry->done ? 0 : 1;
  return n;
}

}  // namespace host
