// The link receive worker and the phone receive buffer.
#include "host/assistant/phone_receiver.h"

#include <algorithm>

#include "host/assistant/assistant_frame.h"
#include "host/assistant/assistant_log.h"

namespace host {

// Reassembles whole frames from a byte stream that arrives in arbitrary pieces. Callback threads
// append to a bounded buffer and set the data event; one worker waits on it, takes a header,
// learns the frame's total and collects the rest before queueing it. Buffer and event change under
// the same mutex, so the event is not cleared over fresh bytes. Settings are written before the
// worker starts, which lets it read them without the lock.
void PhoneReceiver::start(const AssistantSettings& settings) {
  if (worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
    settings_.phone_first_take =
        std::clamp(settings_.phone_first_take, kFramePrefixBytes, kFrameMinBytes);
    settings_.phone_chunk_bytes = std::max<size_t>(settings_.phone_chunk_bytes, 1);
  }
  stop_event_.reset();
  worker_ = std::thread([this] { run(); });
}

void PhoneReceiver::stop() {
  stop_event_.set();
  if (worker_.joinable()) worker_.join();
}

// Data is taken whole or not at all. The inner min keeps the unsigned subtraction from wrapping.
// With the defaults the limit is 2 * 4194304 + 409600 = 8798208 bytes.
void PhoneReceiver::append(const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (length >
      settings_.phone_buffer_limit() - std::min(buffer_.size(), settings_.phone_buffer_limit())) {
    if (!overflow_logged_) {
      ASSISTANT_WARNING("phone receive buffer full (%zu bytes): %zu bytes from the phone dropped\n",
                        buffer_.size(), length);
      overflow_logged_ = true;
    }
  } else {
    buffer_.append(static_cast<const char*>(data), length);
    overflow_logged_ = false;
  }
  if (!buffer_.empty()) data_event_.set();
}

void PhoneReceiver::reset_data_event() {
  std::lock_guard<std::mutex> lock(mutex_);
  data_event_.reset();
}

size_t PhoneReceiver::buffered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.size();
}

size_t PhoneReceiver::take(size_t wanted, std::string* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = std::min(wanted, buffer_.size());
  out->append(buffer_, 0, n);
  buffer_.erase(0, n);
  return n;
}

void PhoneReceiver::clear_buffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_.clear();
}

// Bytes taken here are gone from the buffer whatever the result, so a frame cut short is not
// resumed.
PhoneReceiver::ReadResult PhoneReceiver::read_frame(std::string* frame) {
  frame->clear();
  if (hmi_.link_state() != kLinkStateConnected || buffered() == 0) return kNothing;
  // The header: a short take or one without the magic or a usable total is a bad header.
  if (take(settings_.phone_first_take, frame) < settings_.phone_first_take) {
    ASSISTANT_WARNING("phone stream: %zu bytes, fewer than a frame's header; dropped\n",
                      frame->size());
    return kBadHeader;
  }
  size_t total = 0;
  const PrefixStatus prefix = read_prefix(*frame, settings_.max_frame_bytes, &total);
  if (prefix != PrefixStatus::kOk) {
    if (prefix == PrefixStatus::kBadTotal) {
      ASSISTANT_WARNING("phone stream: frame total %zu outside %zu..%zu; buffer dropped\n", total,
                        kFrameMinBytes, settings_.max_frame_bytes);
    } else {
      ASSISTANT_WARNING("phone stream: no frame start; buffer dropped\n");
    }
    return kBadHeader;
  }
  frame->reserve(total);
  // Counts empty takes over the whole frame, without restarting when data arrives. With 30 reads
  // and 50 ms, the 30th empty take gives up after 29 waits, about 1450 ms.
  int empty_reads = 0;
  while (frame->size() < total) {
    if (take(std::min(total - frame->size(), settings_.phone_chunk_bytes), frame) > 0) continue;
    if (++empty_reads >= settings_.phone_empty_reads) {
      ASSISTANT_WARNING("phone stream: frame of %zu bytes cut short at %zu; dropped\n", total,
                        frame->size());
      return kNothing;
    }
    if (stop_event_.wait(settings_.phone_empty_read_ms)) return kNothing;
  }
  return kFrame;
}

void PhoneReceiver::run() {
  std::string frame;
  for (;;) {
    // Index 1 is the data event; any other result ends the worker.
    if (platform::wait_any({&stop_event_, &data_event_}, platform::kWaitInfinite) != 1) return;
    const ReadResult result = read_frame(&frame);
    bool waiting_bytes = false;
    if (result == kFrame) {
      // Kept for the log line, since the push moves the frame away.
      const size_t size = frame.size();
      if (!dispatch_.push({std::move(frame), FrameOrigin::kPhone})) {
        ASSISTANT_WARNING("dispatch queue full: a phone frame of %zu bytes is dropped\n", size);
      }
    } else if (result == kBadHeader) {
      clear_buffer();
    } else {
      // Testing and resetting under one lock keeps an append from slipping between them and losing
      // its wakeup.
      std::lock_guard<std::mutex> lock(mutex_);
      if (buffer_.empty()) {
        data_event_.reset();
      } else {
        waiting_bytes = true;
      }
    }
    // Bytes that cannot be read yet (link not connected) are looked at again after the
    // empty-read wait, never in a busy loop.
    int pause = settings_.phone_frame_pause_ms;
    // The event is still set here, so a zero pause would spin; the 1 guarantees a wait even when
    // both settings are 0.
    if (waiting_bytes) pause = std::max({pause, settings_.phone_empty_read_ms, 1});
    if (pause > 0 && stop_event_.wait(pause)) return;
  }
}

}  // namespace host
