// One endpoint of a virtual device: the packets between a writer (the device for IN
// endpoints, the host for OUT endpoints) and a reader.
//
// A write of L bytes becomes floor(L / mps) full packets plus a short packet when
// L % mps != 0; L == 0, or zlp when L % mps == 0, adds a zero-length packet. A read takes
// whole packets until its buffer is full or it took a short (or zero-length) packet; a
// packet larger than the room left is dropped and the read ends with kErrorOverflow.
// A write that fits in the endpoint's free buffer is copied there and completes at once;
// any other write is read straight from the writer's buffer and completes only when the
// reader took its last packet (a real endpoint NAKs until the other side has room). When
// such a write times out, the whole packets that the buffer had room for stay there and
// count as moved, as on a real device.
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

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
// No deadline for timeout_ms 0.
Deadline deadline_after(unsigned timeout_ms);

// Counts the transfers of one device that are blocked in a wait, for tests that must act
// while one waits.
class WaitCount {
 public:
  void add(int delta);
  // True once `count` transfers wait; false after timeout_ms.
  bool wait_for(size_t count, unsigned timeout_ms);

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  size_t count_ = 0;
};

class EndpointQueue {
 public:
  // The bytes of one transfer, in order, in one or more buffers.
  using Parts = std::span<const std::span<const uint8_t>>;

  EndpointQueue(uint8_t address, size_t max_packet, WaitCount* waits = nullptr);
  EndpointQueue(const EndpointQueue&) = delete;
  EndpointQueue& operator=(const EndpointQueue&) = delete;

  uint8_t address() const { return address_; }
  size_t max_packet() const { return max_packet_; }

  // Both return kSuccess or an error and set *moved to the bytes moved, also on error (a
  // write's bytes move when the reader takes them or the buffer holds them). Errors:
  // kErrorTimeout, kErrorNoDevice after close(), kErrorIo when *cancel became true,
  // kErrorOverflow (read only). timeout_ms 0: no limit. One write at a time, one read at a
  // time; `buffer_limit` is the endpoint's buffer size.
  int write(Parts parts, bool zlp, size_t buffer_limit, unsigned timeout_ms,
            const std::atomic<bool>* cancel, int* moved);
  int read(std::span<uint8_t> buffer, unsigned timeout_ms, const std::atomic<bool>* cancel,
           int* moved);
  // Waits until the reader took every byte written: kSuccess or a wait error.
  int drain(unsigned timeout_ms);

  // The device left the bus: every transfer in flight and every later one fails.
  void close();
  // Makes waiting transfers re-check their cancel flag.
  void wake();

 private:
  // One write: its own copy of the bytes, or the writer's buffers while it waits.
  struct Transfer {
    std::vector<uint8_t> copy;  // a buffered write
    Parts parts;                // a direct write
    size_t size = 0;            // bytes of the transfer
    size_t pos = 0;             // bytes the reader took
    size_t part = 0;            // direct: the part that holds byte `pos`
    size_t part_pos = 0;        // direct: offset of byte `pos` in that part
    bool zlp = false;           // a zero-length packet follows the bytes
    bool direct = false;
  };

  template <typename Pred>
  int wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
           const Deadline& deadline, const std::atomic<bool>* cancel, Pred ready);
  // Moves n bytes of the front transfer to out (or drops them when out is null).
  void take(uint8_t* out, size_t n);
  // Copies n bytes of t from its position on to out (null: skips them) and advances it.
  static void copy_out(Transfer& t, uint8_t* out, size_t n);
  // Of the `rest` bytes of a direct write that timed out, the bytes the endpoint's buffer
  // holds beside the transfers before it: all of them, or whole packets.
  size_t buffered_part(size_t rest, size_t buffer_limit) const;
  // Turns the pending direct write into a buffered copy of its next `kept` bytes, so that
  // it outlives the writer's buffers (queued_ counts them again).
  void keep_front_of_direct(size_t kept);
  // Removes the front transfer once nothing of it is left.
  void pop_if_done();
  // A direct write waits to be taken: one writer at a time, so it is always the last transfer.
  bool direct_pending() const { return !transfers_.empty() && transfers_.back().direct; }

  const uint8_t address_;
  const size_t max_packet_;
  WaitCount* const waits_;

  // mu_ guards transfers_, queued_, closed_, reader_busy_ and writer_busy_.
  std::mutex mu_;
  std::condition_variable reader_cv_;  // readers: bytes arrived, the reader's turn
  std::condition_variable
      writer_cv_;  // writers: the direct write taken, the writer's turn, drained
  std::deque<Transfer> transfers_;
  size_t queued_ = 0;         // bytes in transfers_ not yet taken
  bool closed_ = false;       // device gone
  bool reader_busy_ = false;  // one read at a time, so that two reads never share a packet run
  bool writer_busy_ = false;  // one write at a time, so that two writes never interleave
};

}  // namespace usb::vbus
