/*
 * Passes bytes from writers to readers through a queue of transfers while keeping packet
 * boundaries. A write takes the writer's turn, then either leaves a copy in the queue or exposes
 * the caller's buffers and sleeps until they are consumed; a read takes the reader's turn and
 * removes whole packets from the front. Both block in one wait helper that gives up mu_ while
 * asleep, and they wake each other through two condition variables. queued_ counts the untaken
 * bytes and decides whether the next write fits.
 */
#include "usb/virtual_endpoint.h"

#include <algorithm>
#include <cstring>

#include "usb/usb_host.h"

namespace usb::vbus {

Deadline deadline_after(unsigned timeout_ms) {
  if (timeout_ms == 0) return std::nullopt;
  // A fixed point in time, so a call that waits several times, first for its turn and then for
  // data, spends one common budget.
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

void WaitCount::add(int delta) {
  std::lock_guard lock(mu_);
  count_ = static_cast<size_t>(static_cast<long long>(count_) + delta);
  cv_.notify_all();
}

bool WaitCount::wait_for(size_t count, unsigned timeout_ms) {
  std::unique_lock lock(mu_);
  // Matches the exact number: with two transfers blocked, waiting for one fails unless the count
  // drops in time.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ == count; });
}

// The minimum of 1 keeps divisions and remainders by max_packet_ defined.
EndpointQueue::EndpointQueue(uint8_t address, size_t max_packet, WaitCount* waits)
    : address_(address), max_packet_(std::max<size_t>(max_packet, 1)), waits_(waits) {}

// Enter and leave with the lock held. A closed queue outranks cancel, and cancel outranks ready,
// so a closed queue fails even with data in it. The loop is needed because a notification may be
// spurious or meant for another waiter on the same variable.
template <typename Pred>
int EndpointQueue::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        const Deadline& deadline, const std::atomic<bool>* cancel, Pred ready) {
  for (;;) {
    if (closed_) return kErrorNoDevice;
    if (cancel != nullptr && cancel->load()) return kErrorIo;
    if (ready()) return kSuccess;
    if (waits_ != nullptr) waits_->add(1);
    const bool timed_out = deadline && cv.wait_until(lock, *deadline) == std::cv_status::timeout;
    if (!deadline) cv.wait(lock);
    if (waits_ != nullptr) waits_->add(-1);
    // State may have changed between the timeout and getting the lock back, so everything is
    // checked once more before kErrorTimeout is reported.
    if (timed_out) {
      if (closed_) return kErrorNoDevice;
      if (cancel != nullptr && cancel->load()) return kErrorIo;
      return ready() ? kSuccess : kErrorTimeout;
    }
  }
}

void EndpointQueue::copy_out(Transfer& t, uint8_t* out, size_t n) {
  if (!t.direct) {
    if (out != nullptr && n > 0) std::memcpy(out, t.copy.data() + t.pos, n);
  } else {
    // With parts of 3 and 5 bytes and n = 4, the first round copies 3 and moves to the second
    // part, the next copies 1 and leaves part_pos at 1. An empty part gives k = 0 and is stepped
    // over.
    for (size_t done = 0; done < n;) {
      const std::span<const uint8_t> part = t.parts[t.part];
      const size_t k = std::min(n - done, part.size() - t.part_pos);
      if (out != nullptr && k > 0) std::memcpy(out + done, part.data() + t.part_pos, k);
      done += k;
      t.part_pos += k;
      if (t.part_pos == part.size()) {
        ++t.part;
        t.part_pos = 0;
      }
    }
  }
  t.pos += n;
}

void EndpointQueue::take(uint8_t* out, size_t n) {
  copy_out(transfers_.front(), out, n);
  queued_ -= n;
}

void EndpointQueue::pop_if_done() {
  const Transfer& t = transfers_.front();
  // A pending zero-length packet keeps a transfer without bytes in the queue until a read consumes
  // it.
  if (t.pos < t.size || t.zlp) return;
  // Read before pop_front, which destroys the transfer t refers to.
  const bool wake_writer = t.direct;
  transfers_.pop_front();
  if (wake_writer || transfers_.empty()) writer_cv_.notify_all();  // done, or drained
}

int EndpointQueue::write(Parts parts, bool zlp, size_t buffer_limit, unsigned timeout_ms,
                         const std::atomic<bool>* cancel, int* moved) {
  *moved = 0;
  Transfer t;
  for (const auto& part : parts) t.size += part.size();
  // With 64-byte packets, 128 bytes and zlp end in a zero-length packet; 130 bytes do not, as
  // their last 2 bytes already form a short one.
  t.zlp = t.size == 0 || (zlp && t.size % max_packet_ == 0);
  const auto deadline = deadline_after(timeout_ms);
  std::unique_lock lock(mu_);
  int result = wait(writer_cv_, lock, deadline, cancel, [&] { return !writer_busy_; });
  if (result != kSuccess) return result;
  writer_busy_ = true;

  // The first test keeps the subtraction from wrapping. With a limit of 1024 and 1000 bytes
  // queued, 24 bytes are buffered and 25 go direct.
  if (queued_ <= buffer_limit && t.size <= buffer_limit - queued_) {
    // Fits in the buffer: copied outside the lock (the reader only takes from the queue
    // meanwhile), then the write is done.
    lock.unlock();
    t.copy.reserve(t.size);
    for (const auto& part : parts) t.copy.insert(t.copy.end(), part.begin(), part.end());
    lock.lock();
    // The queue may have closed during the unlocked copy. writer_busy_ stayed set, so no other
    // write got in between.
    if (closed_) {
      result = kErrorNoDevice;
    } else {
      queued_ += t.size;
      *moved = static_cast<int>(t.size);
      transfers_.push_back(std::move(t));
      reader_cv_.notify_all();
    }
  } else {
    // Read straight from the writer's buffers, which stay valid until this returns.
    const size_t size = t.size;
    t.parts = parts;
    t.direct = true;
    queued_ += size;
    transfers_.push_back(std::move(t));
    reader_cv_.notify_all();
    result = wait(writer_cv_, lock, deadline, cancel, [&] { return !direct_pending(); });
    if (direct_pending()) {
      // Not all taken: the rest is withdrawn, between two packets. A write that timed out
      // leaves behind what the endpoint's buffer would have taken meanwhile.
      Transfer& mine = transfers_.back();
      const size_t rest = mine.size - mine.pos;
      const size_t kept = result == kErrorTimeout ? buffered_part(rest, buffer_limit) : 0;
      // Must follow buffered_part, which expects queued_ to still include the rest.
      queued_ -= rest;
      if (kept == 0) {
        *moved = static_cast<int>(mine.pos);
        transfers_.pop_back();
      } else {
        *moved = static_cast<int>(mine.pos + kept);
        keep_front_of_direct(kept);
        if (kept == rest) result = kSuccess;  // all of it fitted: the write is done
      }
    } else {
      *moved = static_cast<int>(size);
      // Overrides an error from the wait: the reader had taken everything before the timeout,
      // cancel or close was noticed.
      result = kSuccess;
    }
  }
  writer_busy_ = false;
  // Also wakes drain, which sleeps on the same variable; withdrawing a transfer may have emptied
  // the queue.
  writer_cv_.notify_all();  // the next writer's turn
  return result;
}

size_t EndpointQueue::buffered_part(size_t rest, size_t buffer_limit) const {
  const size_t others = queued_ - rest;  // bytes of earlier transfers still in the buffer
  const size_t room = others < buffer_limit ? buffer_limit - others : 0;
  if (rest <= room) return rest;
  // With a limit of 1024, 800 bytes from others, 64-byte packets and a rest of 500, the room is
  // 224 and 3 packets, 192 bytes, are kept.
  return room / max_packet_ * max_packet_;  // whole packets only
}

void EndpointQueue::keep_front_of_direct(size_t kept) {
  Transfer& mine = transfers_.back();
  Transfer copy;
  copy.size = kept;
  // Has to come before copy_out, which advances mine.pos. The zero-length packet is kept only if
  // all bytes before it are.
  copy.zlp = mine.zlp && kept == mine.size - mine.pos;
  copy.copy.resize(kept);
  copy_out(mine, copy.copy.data(), kept);
  queued_ += kept;
  mine = std::move(copy);
}

int EndpointQueue::read(std::span<uint8_t> buffer, unsigned timeout_ms,
                        const std::atomic<bool>* cancel, int* moved) {
  *moved = 0;
  const auto deadline = deadline_after(timeout_ms);
  std::unique_lock lock(mu_);
  int result = wait(reader_cv_, lock, deadline, cancel, [&] { return !reader_busy_; });
  if (result != kSuccess) return result;
  reader_busy_ = true;

  size_t got = 0;
  for (;;) {
    // The got > 0 test lets an empty buffer wait for a packet too: it can take a zero-length one,
    // while a larger one overflows.
    if (got > 0 && got == buffer.size()) break;
    result = wait(reader_cv_, lock, deadline, cancel, [&] { return !transfers_.empty(); });
    if (result != kSuccess) break;
    Transfer& t = transfers_.front();
    const size_t left = t.size - t.pos;
    const size_t room = buffer.size() - got;
    if (left == 0) {  // the zero-length packet ends the read
      t.zlp = false;
      pop_if_done();
      break;
    }
    // With a 100-byte buffer and 64-byte packets, a 128-byte transfer delivers 64 bytes; the
    // second packet exceeds the 36 left and is dropped, and the read reports 64 bytes moved with
    // the error.
    if (std::min(left, max_packet_) > room) {
      take(nullptr, std::min(left, max_packet_));  // babble: the packet is lost
      pop_if_done();
      result = kErrorOverflow;
      break;
    }
    // Every packet that fits, in one copy; only the last packet of a transfer can be short.
    const size_t n = left <= room ? left : room / max_packet_ * max_packet_;
    take(buffer.data() + got, n);
    got += n;
    // A transfer that ends on a packet boundary does not end the read, which goes on to the next
    // transfer or waits for one.
    const bool short_packet = n == left && left % max_packet_ != 0;
    pop_if_done();
    if (short_packet) break;
  }

  reader_busy_ = false;
  reader_cv_.notify_all();  // the next reader's turn
  *moved = static_cast<int>(got);
  return result;
}

// Takes no writer's turn. An empty queue also means that pending zero-length packets were
// consumed.
int EndpointQueue::drain(unsigned timeout_ms) {
  std::unique_lock lock(mu_);
  return wait(writer_cv_, lock, deadline_after(timeout_ms), nullptr,
              [&] { return transfers_.empty(); });
}

void EndpointQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  reader_cv_.notify_all();
  writer_cv_.notify_all();
}

void EndpointQueue::wake() {
  // The cancel flag is not guarded by mu_. Locking here ensures that a waiter which just read the
  // old flag is asleep before the notification.
  std::lock_guard lock(mu_);
  reader_cv_.notify_all();
  writer_cv_.notify_all();
}

}  // namespace usb::vbus
