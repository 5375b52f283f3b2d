// The bounded queue between the USB event thread (which must never block) and the sink's
// writer thread: a ring of bytes that, when full, drops the oldest whole frames to make
// room and counts them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kslink_audio {

class AudioRing {
 public:
  // capacity and frame_bytes in bytes; the capacity is rounded down to whole frames.
  AudioRing(size_t capacity, size_t frame_bytes);

  // Copies the bytes in (a trailing part frame waits for the rest of its frame); never
  // waits. Bytes after close() are dropped uncounted.
  void push(std::span<const uint8_t> bytes);
  // Waits until at least `min_bytes` are queued (at most the capacity), close(), or
  // timeout; then takes up to out.size() bytes in whole frames. Returns the bytes taken.
  size_t pop(std::span<uint8_t> out, size_t min_bytes, std::chrono::milliseconds timeout);
  // Wakes every pop; later pushes are dropped.
  void close();
  // Empties the ring and lets pushes in again.
  void reopen();

  size_t queued() const;
  bool closed() const;
  uint64_t dropped_bytes() const;  // dropped to make room for newer ones

 private:
  const size_t frame_;
  std::vector<uint8_t> ring_;
  mutable std::mutex mu_;  // guards every field below and the ring's contents
  std::condition_variable cv_;
  size_t head_ = 0;               // next byte to read
  size_t size_ = 0;               // bytes queued
  std::vector<uint8_t> partial_;  // the start of a frame split across pushes
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace kslink_audio
