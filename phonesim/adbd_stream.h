// One stream of an adbd connection, between the service that runs it (shell, sync, ...)
// on a thread of its own and the connection's reader thread.
//
// Flow control both ways: each WRTE from the host is acknowledged with OKAY when the
// service takes it, and the host may not send the next before that OKAY; the service's
// own WRTEs go out one at a time, each after the host's OKAY for the one before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim::adbd {

// Sends messages for the streams (the connection).
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual bool send(uint32_t command, uint32_t arg0, uint32_t arg1,
                    std::span<const uint8_t> payload) = 0;
  // Payload bytes moved by streams, for the vanish knob.
  virtual void count_stream_bytes(size_t n) = 0;
  // A step of a service ("shell:...", "push:..."), for the vanish-at knob: true when the
  // connection drops for it.
  virtual bool vanish_at(std::string_view step) = 0;
};

class Stream {
 public:
  // local_id: the phone's id of the stream; remote_id: the host's. max_write: the largest
  // WRTE payload the host accepts.
  Stream(MessageSender& sender, uint32_t local_id, uint32_t remote_id, size_t max_write);

  uint32_t local_id() const { return local_id_; }
  uint32_t remote_id() const { return remote_id_; }

  // Service side.
  // The next WRTE payload from the host, acknowledged with OKAY; false once closed.
  bool read(std::vector<uint8_t>* chunk);
  // Exactly out.size() bytes, across WRTE payloads; false once closed before that.
  bool read_exact(std::span<uint8_t> out);
  // WRTE messages of at most max_write bytes; false once closed.
  bool write(std::span<const uint8_t> data);
  bool write(std::string_view text) {
    return write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Sends CLSE unless one was sent; wakes everything waiting on the stream.
  void close();

  // Reader side. false: the host broke the flow control (the stream is then closed).
  bool on_write(std::vector<uint8_t> payload);
  void on_okay();
  // The host closed the stream: answered with CLSE unless the phone closed it first.
  void on_close();
  // The connection ended: wakes every wait, sends nothing.
  void abort();
  bool finished() const;  // closed by either side or aborted
  // The service is about to carry out `step`: true when the phone vanishes instead.
  bool vanish_at(std::string_view step) { return sender_.vanish_at(step); }

 private:
  MessageSender& sender_;
  const uint32_t local_id_;
  const uint32_t remote_id_;
  const size_t max_write_;

  mutable std::mutex mu_;                   // guards every field below
  std::condition_variable cv_;              // inbox filled, OKAY came, closed
  std::deque<std::vector<uint8_t>> inbox_;  // at most one payload not yet acknowledged
  std::vector<uint8_t> partial_;            // read_exact's bytes of a payload not yet used
  size_t partial_pos_ = 0;
  bool can_send_ = true;      // the host acknowledged the last WRTE (or none was sent)
  bool sent_close_ = false;   // CLSE sent by the phone
  bool host_closed_ = false;  // CLSE received
  bool aborted_ = false;
  std::mutex write_mu_;  // one service write at a time (background jobs share a stream)
};

}  // namespace phonesim::adbd
