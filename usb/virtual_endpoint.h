// One endpoint of a virtual device: a queue of USB packets between a writer (the device for
// IN endpoints, the host for OUT endpoints) and a reader.
//
// A write of L bytes becomes floor(L / mps) full packets plus a short packet when
// L % mps != 0; L == 0, or zlp when L % mps == 0, adds a zero-length packet. A read takes
// whole packets until its buffer is full or it took a short (or zero-length) packet; a
// packet larger than the room left is dropped and the read ends with kErrorOverflow.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace usb::vbus {

class EndpointQueue {
 public:
  EndpointQueue(uint8_t address, size_t max_packet);
  EndpointQueue(const EndpointQueue&) = delete;
  EndpointQueue& operator=(const EndpointQueue&) = delete;

  uint8_t address() const { return address_; }
  size_t max_packet() const { return max_packet_; }

  // Both return kSuccess or an error and set *moved to the bytes moved (also on error; the
  // bytes moved are consumed). Errors: kErrorTimeout, kErrorNoDevice after close(),
  // kErrorIo when *cancel became true, kErrorOverflow (read only). timeout_ms 0: no limit.
  // Writers block while the queue holds `queue_limit` bytes or more.
  int write(std::span<const uint8_t> data, bool zlp, const std::atomic<size_t>& queue_limit,
            unsigned timeout_ms, const std::atomic<bool>* cancel, int* moved);
  int read(std::span<uint8_t> buffer, unsigned timeout_ms, const std::atomic<bool>* cancel,
           int* moved);

  // The device left the bus: every transfer in flight and every later one fails.
  void close();
  // Makes waiting transfers re-check their cancel flag.
  void wake();
  size_t queued_bytes() const;
  // Transfers blocked in a wait right now (for tests that must act while one waits).
  size_t waiting() const;

 private:
  // Bytes of one write (or of one part of a long write), cut into packets of max_packet_.
  struct Segment {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    bool zlp = false;  // a zero-length packet follows the bytes
  };
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  template <typename Pred>
  int wait(std::unique_lock<std::mutex>& lock, const Deadline& deadline,
           const std::atomic<bool>* cancel, Pred ready);
  size_t front_packet_size() const;
  void pop_front_packet(uint8_t* out);

  const uint8_t address_;
  const size_t max_packet_;

  // mu_ guards segments_, queued_, closed_, reader_busy_, writer_busy_ and waiting_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Segment> segments_;
  size_t queued_ = 0;         // payload bytes in segments_
  bool closed_ = false;       // device gone
  bool reader_busy_ = false;  // one read at a time, so that two reads never share a packet run
  bool writer_busy_ = false;  // one write at a time, so that two writes never interleave
  size_t waiting_ = 0;
};

}  // namespace usb::vbus
