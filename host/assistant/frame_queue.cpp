// The bounded frame queue.
#include "host/assistant/frame_queue.h"

#include <utility>

namespace host {

// Passes frames between threads in order, counting their bytes against a limit; stopping is final
// and discards what is queued.
void FrameQueue::set_limit(size_t limit_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit_bytes;
}

bool FrameQueue::push(QueuedFrame frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One frame is always taken into an empty queue, whatever its size.
    if (stopped_ || (!frames_.empty() && bytes_ + frame.bytes.size() > limit_)) return false;
    bytes_ += frame.bytes.size();
    frames_.push_back(std::move(frame));
  }
  ready_.notify_one();
  return true;
}

bool FrameQueue::pop(QueuedFrame* frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers spurious wakeups and a push or stop that came before the wait.
  ready_.wait(lock, [&] { return stopped_ || !frames_.empty(); });
  if (stopped_) return false;
  *frame = std::move(frames_.front());
  frames_.pop_front();
  // The size is read from the destination, because the queued frame has been moved from.
  bytes_ -= frame->bytes.size();
  return true;
}

void FrameQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    frames_.clear();
    bytes_ = 0;
  }
  ready_.notify_all();
}

size_t FrameQueue::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace host
