#include "usb/virtual_endpoint.h"

#include <algorithm>
#include <cstring>

#include "usb/usb_host.h"

namespace usb::vbus {

EndpointQueue::EndpointQueue(uint8_t address, size_t max_packet)
    : address_(address), max_packet_(std::max<size_t>(max_packet, 1)) {}

template <typename Pred>
int EndpointQueue::wait(std::unique_lock<std::mutex>& lock, const Deadline& deadline,
                        const std::atomic<bool>* cancel, Pred ready) {
  for (;;) {
    if (closed_) return kErrorNoDevice;
    if (cancel != nullptr && cancel->load()) return kErrorIo;
    if (ready()) return kSuccess;
    ++waiting_;
    const bool timed_out = deadline && cv_.wait_until(lock, *deadline) == std::cv_status::timeout;
    if (!deadline) cv_.wait(lock);
    --waiting_;
    if (timed_out) {
      if (closed_) return kErrorNoDevice;
      if (cancel != nullptr && cancel->load()) return kErrorIo;
      return ready() ? kSuccess : kErrorTimeout;
    }
  }
}

namespace {
std::optional<std::chrono::steady_clock::time_point> deadline_after(unsigned timeout_ms) {
  if (timeout_ms == 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}
}  // namespace

size_t EndpointQueue::front_packet_size() const {
  const Segment& s = segments_.front();
  return std::min(max_packet_, s.bytes.size() - s.pos);  // 0 for the zero-length packet
}

// Removes the front packet, copying it to `out` unless that is null (a dropped packet).
void EndpointQueue::pop_front_packet(uint8_t* out) {
  Segment& s = segments_.front();
  const size_t n = front_packet_size();
  if (n > 0) {
    if (out != nullptr) std::memcpy(out, s.bytes.data() + s.pos, n);
    s.pos += n;
    queued_ -= n;
  } else {
    s.zlp = false;
  }
  if (s.pos == s.bytes.size() && !s.zlp) segments_.pop_front();
}

int EndpointQueue::write(std::span<const uint8_t> data, bool zlp,
                         const std::atomic<size_t>& queue_limit, unsigned timeout_ms,
                         const std::atomic<bool>* cancel, int* moved) {
  *moved = 0;
  const auto deadline = deadline_after(timeout_ms);
  std::unique_lock lock(mu_);
  int result = wait(lock, deadline, cancel, [&] { return !writer_busy_; });
  if (result != kSuccess) return result;
  writer_busy_ = true;

  const bool ends_with_zlp = data.empty() || (zlp && data.size() % max_packet_ == 0);
  size_t done = 0;
  do {
    result =
        wait(lock, deadline, cancel, [&] { return queued_ == 0 || queued_ < queue_limit.load(); });
    if (result != kSuccess) break;
    // Whole packets that fit below the limit (at least one), so that only the last part of
    // a write can end with a short packet.
    const size_t limit = queue_limit.load();
    const size_t room = limit > queued_ ? limit - queued_ : 0;
    const size_t chunk =
        std::min(std::max(room / max_packet_ * max_packet_, max_packet_), data.size() - done);
    Segment segment;
    segment.zlp = ends_with_zlp && done + chunk == data.size();
    // Copy outside the lock; only this writer adds to the queue meanwhile.
    lock.unlock();
    segment.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(done),
                         data.begin() + static_cast<std::ptrdiff_t>(done + chunk));
    lock.lock();
    if (closed_) {
      result = kErrorNoDevice;
      break;
    }
    segments_.push_back(std::move(segment));
    queued_ += chunk;
    done += chunk;
    cv_.notify_all();
  } while (done < data.size());

  writer_busy_ = false;
  cv_.notify_all();
  *moved = static_cast<int>(done);
  return result;
}

int EndpointQueue::read(std::span<uint8_t> buffer, unsigned timeout_ms,
                        const std::atomic<bool>* cancel, int* moved) {
  *moved = 0;
  const auto deadline = deadline_after(timeout_ms);
  std::unique_lock lock(mu_);
  int result = wait(lock, deadline, cancel, [&] { return !reader_busy_; });
  if (result != kSuccess) return result;
  reader_busy_ = true;

  size_t got = 0;
  for (;;) {
    if (got > 0 && got == buffer.size()) break;
    if (segments_.empty()) cv_.notify_all();  // a writer held by the queue limit may go on
    result = wait(lock, deadline, cancel, [&] { return !segments_.empty(); });
    if (result != kSuccess) break;
    const size_t n = front_packet_size();
    if (n > buffer.size() - got) {
      pop_front_packet(nullptr);  // babble: the packet is lost
      result = kErrorOverflow;
      break;
    }
    pop_front_packet(buffer.data() + got);
    got += n;
    if (n < max_packet_) break;  // a short or zero-length packet ends the transfer
  }

  reader_busy_ = false;
  cv_.notify_all();
  *moved = static_cast<int>(got);
  return result;
}

void EndpointQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void EndpointQueue::wake() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

size_t EndpointQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

size_t EndpointQueue::queued_bytes() const {
  std::lock_guard lock(mu_);
  return queued_;
}

}  // namespace usb::vbus
