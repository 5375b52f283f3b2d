// One adbd connection over one carrier: the handshake (CNXN, AUTH with a token, a
// signature checked against the allowed keys, a new key put to the simulated user), then
// streams, each served on a thread of its own. The reader thread and every service
// thread belong to the connection; stop() ends and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "phonesim/adbd_message.h"
#include "phonesim/adbd_stream.h"
#include "phonesim/adbd_system.h"
#include "phonesim/adbd_transport.h"

namespace phonesim::adbd {

class Connection : public MessageSender {
 public:
  Connection(std::shared_ptr<AdbdSystem> system, std::unique_ptr<Transport> transport);
  ~Connection() override;  // stop()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  // Closes the carrier, wakes every stream, every process it started and a pending key
  // decision, and joins every thread. May be called twice.
  void stop();
  bool ended() const { return ended_; }  // the reader left (peer gone, error, stop)
  bool online() const { return online_; }

  bool send(uint32_t command, uint32_t arg0, uint32_t arg1,
            std::span<const uint8_t> payload) override;
  void count_stream_bytes(size_t n) override;
  bool vanish_at(std::string_view step) override;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void run();
  // false: the connection must end.
  bool handle(Message message);
  bool handle_cnxn(const Message& message);
  bool handle_auth(const Message& message);
  void handle_open(const Message& message);
  // The stream with the phone's id local_id that the host knows as remote_id, or null (a
  // message for another stream, or one already gone, is dropped).
  std::shared_ptr<Stream> find_stream(uint32_t local_id, uint32_t remote_id);
  void send_token();
  void go_online();
  // Waits (the user's decision, an answer delay); false when the connection stops first.
  bool wait_ms(int delay_ms);
  void abort_streams();
  void reap_workers(bool all);
  void log(const std::string& text) const;

  const std::shared_ptr<AdbdSystem> system_;
  const std::unique_ptr<Transport> transport_;
  const uint64_t id_;  // in the high 32 bits: owner of the processes its shells start

  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> online_{false};
  std::thread reader_;  // started by start(), joined by stop()

  std::mutex write_mu_;  // one whole message (header and payload) at a time on the carrier

  // Reader thread only.
  std::array<uint8_t, kTokenSize> token_{};
  bool token_sent_ = false;  // token_ went out and no signature was checked against it yet
  size_t host_max_payload_ = 4096;

  std::mutex mu_;               // guards streams_, workers_ and next_id_
  std::condition_variable cv_;  // stop requested (wakes a key decision's delay)
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;  // by the phone's id
  std::vector<Worker> workers_;
  uint32_t next_id_ = 0;
  std::mutex lifecycle_mu_;  // serialises start() and stop()
};

}  // namespace phonesim::adbd
