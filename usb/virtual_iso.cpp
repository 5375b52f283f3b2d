/*
 * Fills isochronous IN transfers with packets from the device model. A transfer goes from idle to
 * pending in submit(), to ended when it is full, cancelled or cut off, and back to idle when
 * handle_events() collects it. run() releases mu_ while the model makes a packet, so it has to
 * look at the queue, the stop flag and the device again afterwards. Ending a transfer only queues
 * it; its callback waits for handle_events().
 */
#include "usb/virtual_iso.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace usb::vbus {

namespace {
// A stream that fell this far behind its clock (its thread was not scheduled) starts its
// clock anew instead of sending the missed intervals' packets back to back.
constexpr auto kMaxLag = std::chrono::milliseconds(100);

// Service interval of a high-speed isochronous endpoint: 2^(bInterval - 1) micro-frames.
std::chrono::nanoseconds service_interval(uint8_t b_interval) {
  // An interval value of 1 gives 125 us, 4 gives 8 x 125 us = 1 ms, and 16 gives 4.096 s. The
  // clamp treats 0 as 1 and bounds the shift.
  const int exponent = std::clamp<int>(b_interval, 1, 16) - 1;
  return std::chrono::microseconds(125) * (int64_t{1} << exponent);
}
}  // namespace

int VirtualIsoTransfer::submit() {
  // Locking the weak pointer keeps the engine alive for the call; it fails once the engine is
  // destroyed.
  const std::shared_ptr<IsoEngine> engine = engine_.lock();
  if (!engine) return kErrorIo;
  return engine->submit(shared_from_this());
}

int VirtualIsoTransfer::cancel() {
  const std::shared_ptr<IsoEngine> engine = engine_.lock();
  if (!engine) return kErrorNotFound;
  return engine->cancel(*this);
}

IsoEngine::IsoEngine(std::shared_ptr<VirtualDeviceImpl> device, uint64_t handle_id)
    : device_(std::move(device)), handle_id_(handle_id) {}

IsoEngine::~IsoEngine() { stop(); }

std::shared_ptr<IsoTransfer> IsoEngine::alloc(IsoSetup setup) {
  if (setup.num_packets <= 0 || setup.packet_length == 0 || setup.buffer.empty()) return nullptr;
  // Widened to 64 bits before multiplying so the product cannot wrap: 8 packets of 1024 bytes need
  // a buffer of at least 8192.
  const uint64_t needed = uint64_t{setup.packet_length} * static_cast<uint64_t>(setup.num_packets);
  if (needed > setup.buffer.size()) return nullptr;
  return std::make_shared<VirtualIsoTransfer>(std::move(setup), weak_from_this());
}

int IsoEngine::submit(const std::shared_ptr<VirtualIsoTransfer>& t) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return kErrorIo;  // like every call on a closed handle
  }
  EndpointDescriptor ep;
  const int r = device_->claimed_endpoint(handle_id_, t->setup().endpoint, ep);
  if (r != kSuccess) return r;
  // Only isochronous IN endpoints are accepted, as run() has no path that sends data to the
  // device.
  if ((ep.bmAttributes & 3) != kTransferTypeIsochronous ||
      (ep.bEndpointAddress & kEndpointIn) == 0) {
    return kErrorInvalidParam;
  }
  std::lock_guard lock(mu_);
  // Checked again because stop() may have run while the endpoint was looked up without the lock; a
  // transfer queued after it would never be ended.
  if (stopping_) return kErrorIo;
  if (!device_->attached()) return kErrorNoDevice;
  // An ended transfer that handle_events() has not collected is busy too, so its results are not
  // overwritten before the host sees them.
  if (t->state_ != VirtualIsoTransfer::State::kIdle) return kErrorBusy;
  if (streaming_locked() && endpoint_ != ep.bEndpointAddress) return kErrorBusy;  // one stream
  endpoint_ = ep.bEndpointAddress;
  packet_size_ = max_packet_of(ep.wMaxPacketSize);
  interval_ = service_interval(ep.bInterval);
  // Clears the last run's results but keeps each requested length, so a transfer can be submitted
  // repeatedly.
  for (IsoPacket& p : t->packets_) p = IsoPacket{p.length, 0, kTransferCompleted};
  t->status_ = kTransferCompleted;
  t->next_packet_ = 0;
  t->state_ = VirtualIsoTransfer::State::kPending;
  pending_.push_back(t);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  stream_cv_.notify_all();
  return kSuccess;
}

int IsoEngine::cancel(VirtualIsoTransfer& t) {
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.get() == &t; });
  // A transfer that has already ended is not found here, and its callback still runs with the
  // status it ended with.
  if (it == pending_.end()) return kErrorNotFound;
  end_locked(*it, kTransferCancelled);
  return kSuccess;
}

void IsoEngine::end_locked(const std::shared_ptr<VirtualIsoTransfer>& t, int status) {
  const std::shared_ptr<VirtualIsoTransfer> keep = t;  // t may refer into pending_
  pending_.erase(std::remove(pending_.begin(), pending_.end(), keep), pending_.end());
  keep->status_ = status;
  keep->state_ = VirtualIsoTransfer::State::kEnded;
  ended_.push_back(keep);
  events_cv_.notify_all();
}

void IsoEngine::end_all_locked(int status) {
  while (!pending_.empty()) end_locked(pending_.front(), status);
}

int IsoEngine::handle_events(unsigned timeout_ms) {
  std::unique_lock lock(mu_);
  events_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [this] { return !ended_.empty() || interrupted_; });
  // Ended transfers take precedence over an interrupt, and both paths clear the flag so it does
  // not carry into a later call. A plain timeout returns kSuccess.
  if (ended_.empty()) {
    if (!interrupted_) return kSuccess;
    interrupted_ = false;
    return kErrorInterrupted;
  }
  interrupted_ = false;
  std::deque<std::shared_ptr<VirtualIsoTransfer>> ready = std::exchange(ended_, {});
  // Set to idle before the callbacks run, so that a callback can submit its own transfer again
  // without getting kErrorBusy.
  for (auto& t : ready) t->state_ = VirtualIsoTransfer::State::kIdle;
  // Keeps streaming_locked() true while callbacks run unlocked, so a timed stream keeps its clock
  // until they resubmit. It is a sum because several threads may deliver at once.
  delivering_ += static_cast<int>(ready.size());
  lock.unlock();
  for (auto& t : ready) {
    if (t->setup().callback) t->setup().callback(*t);
  }
  lock.lock();
  delivering_ -= static_cast<int>(ready.size());
  stream_cv_.notify_all();
  return kSuccess;
}

void IsoEngine::interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  events_cv_.notify_all();
}

void IsoEngine::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    end_all_locked(device_->attached() ? kTransferCancelled : kTransferNoDevice);
    stream_cv_.notify_all();
    events_cv_.notify_all();
  }
  // Joined with mu_ released, because run() must take it to see stopping_. The stream thread
  // itself skips the join, which would never return.
  std::lock_guard join(join_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void IsoEngine::run() {
  std::vector<uint8_t> packet;
  std::unique_lock lock(mu_);
  Clock::time_point next_tick{};
  bool running = false;  // the stream's clock runs
  while (!stopping_) {
    const bool timed = device_->core().timing_enabled();
    // Untimed, packets are made only for a waiting transfer; timed, the clock runs on
    // while the host still handles a transfer, and those intervals' packets are lost.
    const bool idle = timed ? !streaming_locked() : pending_.empty();
    if (idle) {
      running = false;
      stream_cv_.wait(lock, [&] {
        return stopping_ ||
               (device_->core().timing_enabled() ? streaming_locked() : !pending_.empty());
      });
      continue;
    }
    if (timed) {
      const auto now = Clock::now();
      // With a 1 ms interval, a thread 5 ms late keeps its old tick and catches up with immediate
      // waits; one 150 ms late starts again from now.
      if (!running || now - next_tick > kMaxLag) next_tick = now;
      running = true;
      // The predicate tests only stopping_, so a submission that notifies stream_cv_ does not cut
      // the interval short.
      if (stream_cv_.wait_until(lock, next_tick, [this] { return stopping_; })) break;
      next_tick += interval_;
    }
    // Copied while locked; the lock is then dropped so a slow model does not hold up submit(),
    // cancel() or handle_events().
    const uint8_t endpoint = endpoint_;
    packet.assign(packet_size_, 0);
    lock.unlock();
    int status = kTransferCompleted;
    int n = 0;
    if (device_->attached()) n = device_->model().iso_in(endpoint, packet, status);
    lock.lock();
    if (!device_->attached()) {
      end_all_locked(kTransferNoDevice);
      continue;
    }
    if (pending_.empty() || stopping_) continue;  // no transfer took this interval's packet
    // May differ from the transfer that was in front before the model ran, if that one was
    // cancelled meanwhile.
    const std::shared_ptr<VirtualIsoTransfer> t = pending_.front();
    const size_t index = t->next_packet_++;
    IsoPacket& p = t->packets_[index];
    size_t offset = 0;
    // Slots are placed by requested length, not received length: with 1024-byte packets the third
    // starts at 2048 even if the first got 100 bytes.
    for (size_t k = 0; k < index; ++k) offset += t->packets_[k].length;
    // A negative count from the model becomes 0, and one larger than the packet buffer is cut to
    // its size.
    const size_t got = static_cast<size_t>(std::clamp<int>(n, 0, static_cast<int>(packet.size())));
    const size_t kept = std::min<size_t>(got, p.length);
    if (kept > 0) std::memcpy(t->setup().buffer.data() + offset, packet.data(), kept);
    p.actual_length = static_cast<unsigned>(kept);
    // If 600 bytes arrive for a 512-byte slot, 512 are kept and the packet is marked as overflow,
    // which replaces the model's status.
    p.status = got > p.length ? kTransferOverflow : status;
    // The transfer completes even when single packets failed; those errors show only in each
    // packet's status.
    if (t->next_packet_ == t->packets_.size()) end_locked(t, kTransferCompleted);
  }
}

}  // namespace usb::vbus
