// A first-in first-out queue of frames bounded in bytes, with a blocking take that stop()
// wakes. Used for the frames waiting for the phone and for the dispatcher.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace host {

// Who put a frame on the dispatch queue: the phone's frames may be consumed by the host,
// the host's own frames always go to the local client they name.
enum class FrameOrigin { kPhone, kHost };

struct QueuedFrame {
  std::string bytes;
  FrameOrigin origin = FrameOrigin::kHost;
};

class FrameQueue {
 public:
  explicit FrameQueue(size_t limit_bytes) : limit_(limit_bytes) {}

  void set_limit(size_t limit_bytes);
  // false (the frame dropped) when it would take the queue past its limit, or after stop().
  bool push(QueuedFrame frame);
  // Waits for the oldest frame; false once stop() was called.
  bool pop(QueuedFrame* frame);
  // Wakes every pop for good (what is queued is dropped). May be called twice.
  void stop();
  size_t bytes() const;

 private:
  mutable std::mutex mutex_;  // frames_, bytes_, limit_, stopped_
  std::condition_variable ready_;
  std::deque<QueuedFrame> frames_;
  size_t bytes_ = 0;
  size_t limit_;
  bool stopped_ = false;
};

}  // namespace host
