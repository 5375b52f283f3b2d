/*
 * Passes one stream's payloads between the service's thread and the connection's reader thread.
 * The reader's on_ calls change the shared state and wake the service, whose read and write wait
 * on it. Messages are sent after mu_ is released, so a slow send does not block the other thread's
 * state changes.
 */
#include "phonesim/adbd_stream.h"

#include <algorithm>

#include "phonesim/adbd_message.h"

namespace phonesim::adbd {

Stream::Stream(MessageSender& sender, uint32_t local_id, uint32_t remote_id, size_t max_write)
    : sender_(sender), local_id_(local_id), remote_id_(remote_id), max_write_(max_write) {}

bool Stream::read(std::vector<uint8_t>* chunk) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !inbox_.empty() || host_closed_ || aborted_ || sent_close_; });
    // A payload that arrived before the close is still delivered; only an empty inbox means the
    // end.
    if (inbox_.empty()) return false;
    *chunk = std::move(inbox_.front());
    // The slot must be free before OKAY goes out, since the host may answer at once with its next
    // WRTE.
    inbox_.pop_front();
  }
  sender_.count_stream_bytes(chunk->size());
  return sender_.send(kCommandOkay, local_id_, remote_id_, {});
}

bool Stream::read_exact(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // Leftovers serve the next call: reading 8 bytes of a 20-byte payload keeps 12. They are used
    // without mu_, so only one thread may read.
    if (partial_pos_ == partial_.size()) {
      partial_pos_ = 0;
      if (!read(&partial_)) {
        partial_.clear();
        return false;
      }
    }
    const size_t n = std::min(out.size() - got, partial_.size() - partial_pos_);
    std::copy_n(partial_.begin() + partial_pos_, n, out.begin() + got);
    partial_pos_ += n;
    got += n;
  }
  return true;
}

bool Stream::write(std::span<const uint8_t> data) {
  std::lock_guard writer(write_mu_);
  while (!data.empty()) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return can_send_ || host_closed_ || aborted_ || sent_close_; });
      if (!can_send_) return false;
      // Cleared before sending, because the OKAY may arrive before send returns.
      can_send_ = false;
    }
    const size_t n = std::min(data.size(), max_write_);
    if (!sender_.send(kCommandWrte, local_id_, remote_id_, data.first(n))) return false;
    sender_.count_stream_bytes(n);
    data = data.subspan(n);
  }
  return true;
}

void Stream::close() {
  {
    std::lock_guard lock(mu_);
    if (sent_close_ || aborted_) return;
    sent_close_ = true;
    cv_.notify_all();
  }
  sender_.send(kCommandClse, local_id_, remote_id_, {});
}

bool Stream::on_write(std::vector<uint8_t> payload) {
  {
    std::lock_guard lock(mu_);
    if (inbox_.empty()) {
      inbox_.push_back(std::move(payload));
      cv_.notify_all();
      return true;
    }
  }
  // close() locks mu_ itself, so the block above must have released it.
  close();
  return false;
}

void Stream::on_okay() {
  std::lock_guard lock(mu_);
  can_send_ = true;
  cv_.notify_all();
}

void Stream::on_close() {
  {
    std::lock_guard lock(mu_);
    host_closed_ = true;
    cv_.notify_all();
  }
  close();
}

void Stream::abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  cv_.notify_all();
}

bool Stream::finished() const {
  std::lock_guard lock(mu_);
  return sent_close_ || host_closed_ || aborted_;
}

}  // namespace phonesim::adbd
