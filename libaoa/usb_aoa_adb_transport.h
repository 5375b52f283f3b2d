// The ADB transport's state: the carrier, the server flags, the read thread, the key and
// the eight-stream table. The extern "C" functions of usb_aoa_adb.h forward to it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_carrier.h"
#include "libaoa/usb_aoa_adb_keys.h"
#include "libaoa/usb_aoa_adb_wire.h"

namespace adb {

using Clock = std::chrono::steady_clock;

class Transport {
 public:
  ~Transport();

  void set_usb(std::shared_ptr<usb::DeviceHandle> handle, UsbEndpoints endpoints);
  int set_tcp_target(std::string host_port);
  int set_key_dir(std::string dir);
  void set_options(const Options& options);

  int start_server();
  int kill_server();
  bool online();
  // The connection ended by itself since the last start (the phone vanished, or broke the
  // protocol), not by a stop.
  bool lost();
  // The largest WRTE payload the phone takes.
  size_t max_write();

  int raw_read(std::span<uint8_t> buffer);
  int raw_write(std::span<const uint8_t> data);

  int connect(const char* service);
  // Data bytes, 0 for a skipped OKAY, -1 closed or nothing received. *chunk_done is set
  // when a data chunk has been read to its end (it is then due an OKAY). Without
  // no_time_limit the wait ends after stream_wait_ms; with it only the phone, a stop or a
  // vanished phone end it (a command may print nothing for minutes).
  int read(int handle, uint8_t* buffer, int length, bool* chunk_done = nullptr,
           bool no_time_limit = false);
  int write(int handle, const uint8_t* buffer, int length);
  // `bounded` false: the write is not cut at the options' deadline (a shell's output is
  // acknowledged for as long as the command runs).
  int send_okay(int handle, bool bounded = true);
  int close(int handle);
  // True when the phone has closed the stream, or its CLSE is next in the queue (taken).
  bool closed_behind(int handle);
  int readx(int handle, uint8_t* buffer, int length);
  int writex(int handle, const uint8_t* buffer, int length);

  void reset();

 private:
  struct Stream {
    int local = 0;     // 0: free. Guarded by table_mutex_
    int remote = 0;    // guarded by table_mutex_
    std::mutex mutex;  // guards the fields below
    std::condition_variable cv;
    std::deque<Message> queue;
    Message current;  // a chunk being read
    size_t offset = 0;
    bool has_current = false;
    bool remote_closed = false;
    uint64_t generation = 0;  // rises when the entry is released
  };
  static constexpr size_t kQueueLimit = 256;
  static constexpr unsigned kNoTimeLimit = ~0u;  // wait_until's ms: wait without a deadline
  // Most times the public key is offered in one handshake; a phone that asks once more
  // has not accepted it.
  static constexpr int kKeyOffersMax = 3;

  std::shared_ptr<Carrier> carrier();
  // Sends one message; with `bounded` the write ends at the options' deadline.
  int send_message(uint32_t command, uint32_t arg0, uint32_t arg1,
                   std::span<const uint8_t> payload = {}, bool bounded = true);
  // 1 with a message, 0 stopped, -1 failed, -2 time-outs (also at `until`). Only the
  // thread that owns the reading side (the starter, then the read thread) calls it.
  int next_message(Message& out, int attempts = 0, Clock::time_point until = kNoDeadline);
  // The moment a wait of `ms` from now ends: never for kNoTimeLimit, and no later than the
  // options' deadline otherwise.
  Clock::time_point wait_until(unsigned ms);
  int auth_with_client();
  void read_thread();
  int handle_message(Message& m);
  void end_server_locked_out();

  // Takes a free entry: its local id, with its index and generation in *index and
  // *generation; -1 when all are in use.
  int create_id(size_t* index, uint64_t* generation);
  int find_index_local(int local);
  int find_index_remote(int remote, int* local = nullptr);
  void release_entry(Stream& s);
  void release_all();
  // The connection ended by itself: every waiter wakes, and what the streams hold stays
  // for their readers.
  void end_streams();
  // Waits until pred() holds (called under s.mutex) or the stream ends. False at `until`,
  // on a stopped server or a released entry. kNoDeadline: no time-out.
  template <typename Pred>
  bool wait_on(Stream& s, std::unique_lock<std::mutex>& lock, uint64_t generation,
               Clock::time_point until, Pred pred);

  std::mutex config_mutex_;  // guards usb_handle_, usb_endpoints_, tcp_target_, key_dir_, options_
  std::shared_ptr<usb::DeviceHandle> usb_handle_;
  UsbEndpoints usb_endpoints_;
  std::string tcp_target_;
  std::string key_dir_;
  Options options_;

  std::mutex start_mutex_;  // serialises start and stop; guards read_thread_, key_, key_file_
  std::thread read_thread_;
  PrivateKey key_;
  std::string key_file_;

  std::mutex state_mutex_;  // guards carrier_, stopped_, stops_, and writes of running_/online_
  std::shared_ptr<Carrier> carrier_;
  std::atomic<bool> running_{false};
  std::atomic<bool> online_{false};
  bool stopped_ = true;
  uint64_t stops_ = 0;  // rises on every kill_server: a start that began before gives up
  std::atomic<size_t> peer_max_{kMaxPayload};
  std::atomic<bool> reader_active_{false};  // the read thread runs: no raw transfers
  std::atomic<bool> lost_{false};           // see lost(); cleared by a start

  std::mutex write_mutex_;  // held around each outgoing message, header and payload
  // Held around each carrier read; guards reader_, pending_, broken_, read_buffer_.
  std::mutex read_mutex_;
  MessageReader reader_;
  std::deque<Message> pending_;
  bool broken_ = false;  // the phone sent a bad message: nothing after it is read
  std::vector<uint8_t> read_buffer_;

  std::mutex table_mutex_;  // guards every Stream's local and remote ids and counter_
  int counter_ = 0;
  std::array<Stream, ADB_STREAM_MAX> streams_;
};

Transport& transport();

// Records the failure a person should see (the tool prints it).
void set_error(ErrorKind kind, std::string text);

}  // namespace adb
