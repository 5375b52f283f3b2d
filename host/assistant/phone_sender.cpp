// The link send worker.
#include "host/assistant/phone_sender.h"

#include <algorithm>

#include "host/assistant/assistant_log.h"

namespace host {

// A bounded frame queue feeds one worker thread, which pops frames and passes them to send_now in
// chunks while the link is connected. The worker ignores send_now's result, so a frame that fails
// part way is not queued again. stop has to end the queue before it joins, because the worker
// waits in pop.
void PhoneSender::start(size_t queue_bytes) {
  if (worker_.joinable()) return;
  queue_.set_limit(queue_bytes);
  worker_ = std::thread([this] { run(); });
}

void PhoneSender::stop() {
  queue_.stop();
  if (worker_.joinable()) worker_.join();
}

bool PhoneSender::push(std::string frame) {
  // Taken before the move, since frame can no longer be relied on when the warning prints its
  // size.
  const size_t size = frame.size();
  if (queue_.push({std::move(frame), FrameOrigin::kHost})) return true;
  ASSISTANT_WARNING("phone send queue full: a frame of %zu bytes is dropped\n", size);
  return false;
}

bool PhoneSender::send_now(std::string_view bytes) {
  int misses = 0;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Not connected: the rest goes nowhere, silently.
    if (hmi_.link_state() != kLinkStateConnected) return false;
    const size_t n = std::min(bytes.size() - sent, kPhoneChunkBytes);
    // A failed chunk is tried again from the same offset. misses counts over the whole call and is
    // not reset by a success in between.
    if (send_(bytes.data() + sent, static_cast<int>(n)) == 0) {
      sent += n;
    } else if (++misses >= kPhoneSendMisses) {
      ASSISTANT_WARNING("phone send failed %d times: %zu of %zu bytes dropped\n", misses,
                        bytes.size() - sent, bytes.size());
      return false;
    }
  }
  return true;
}

void PhoneSender::run() {
  QueuedFrame frame;
  while (queue_.pop(&frame)) send_now(frame.bytes);
}

}  // namespace host
