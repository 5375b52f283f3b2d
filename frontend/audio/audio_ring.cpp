/*
 * Keeps a circular byte buffer under one mutex, with the oldest byte at head_ and size_ bytes
 * following it around the end. push() joins split frames in partial_ and overwrites the oldest
 * sound when room runs out; pop() waits on the condition variable that push() and close() signal.
 * Sizes and positions stay multiples of the frame size, so a drop never shifts the channels.
 */
#include "frontend/audio/audio_ring.h"

#include <algorithm>
#include <cstring>

namespace kslink_audio {

// Holds at least one frame, so the modulo by ring_.size() never divides by zero: with 4-byte
// frames, capacity 10 gives 8 and capacity 3 gives 4. frame_ must stay declared before ring_,
// whose size uses it.
AudioRing::AudioRing(size_t capacity, size_t frame_bytes)
    : frame_(std::max<size_t>(frame_bytes, 1)),
      ring_(std::max(capacity / frame_ * frame_, frame_)) {}

void AudioRing::push(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Completes a frame split across pushes, so that the ring holds whole frames only.
  if (!partial_.empty()) {
    // With 4-byte frames, a push of 6 bytes queues 4 and keeps 2; a following push of 5 gives 2 to
    // finish that frame and leaves 3 in partial_.
    const size_t need = std::min(frame_ - partial_.size(), bytes.size());
    partial_.insert(partial_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(need));
    bytes = bytes.subspan(need);
    if (partial_.size() < frame_) return;
  }
  const auto append = [this](std::span<const uint8_t> whole) {
    if (whole.size() > ring_.size()) {  // only the newest part fits
      dropped_ += whole.size() - ring_.size();
      whole = whole.subspan(whole.size() - ring_.size());
    }
    if (size_ + whole.size() > ring_.size()) {
      // With 8 bytes of room, all used, and head_ at 0, 4 new bytes move head_ to 4 and are
      // written at (4 + 4) % 8 = 0, over the dropped ones.
      const size_t drop = size_ + whole.size() - ring_.size();
      head_ = (head_ + drop) % ring_.size();
      size_ -= drop;
      dropped_ += drop;
    }
    size_t tail = (head_ + size_) % ring_.size();
    const size_t first = std::min(whole.size(), ring_.size() - tail);
    std::memcpy(ring_.data() + tail, whole.data(), first);
    std::memcpy(ring_.data(), whole.data() + first, whole.size() - first);
    size_ += whole.size();
  };
  if (partial_.size() == frame_) {
    append(partial_);
    partial_.clear();
  }
  const size_t whole = bytes.size() / frame_ * frame_;
  if (whole > 0) append(bytes.first(whole));
  partial_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
  cv_.notify_all();
}

size_t AudioRing::pop(std::span<uint8_t> out, size_t min_bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // More than the capacity could never be queued, and a minimum of 0 would return without waiting.
  const size_t want = std::clamp<size_t>(min_bytes, 1, ring_.size());
  cv_.wait_for(lock, timeout, [&] { return closed_ || size_ >= want; });
  // After close() the remainder is handed out even if it is below the minimum, so the end of the
  // sound is not lost.
  if (size_ < want && !closed_) return 0;
  const size_t n = std::min(size_, out.size() / frame_ * frame_);
  const size_t first = std::min(n, ring_.size() - head_);
  std::memcpy(out.data(), ring_.data() + head_, first);
  std::memcpy(out.data() + first, ring_.data(), n - first);
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
  return n;
}

void AudioRing::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void AudioRing::reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
  // dropped_ is kept, so the count runs on across restarts.
  head_ = size_ = 0;
  partial_.clear();
}

size_t AudioRing::queued() const {
  std::lock_guard lock(mu_);
  return size_;
}

bool AudioRing::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

uint64_t AudioRing::dropped_bytes() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace kslink_audio
