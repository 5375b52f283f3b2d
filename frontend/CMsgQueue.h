// A named point-to-point message queue with a receive thread that hands every message to
// a callback. Used by the upgrade channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "platform/message_queue.h"
#include "platform/platform.h"

class CMsgQueue {
 public:
  // Receives one message: its bytes and their count (at most the maximum message size).
  using MsgCallback = std::function<void(const uint8_t* data, uint32_t length)>;

  CMsgQueue() = default;
  ~CMsgQueue() { Close(); }
  CMsgQueue(const CMsgQueue&) = delete;
  CMsgQueue& operator=(const CMsgQueue&) = delete;

  // Opens (creating when missing) the queue for reading or writing. false on failure.
  bool Open(std::string_view name, uint32_t max_msg_size, bool read_access);
  // Stops the receive thread, wakes a pending Read and closes the queue.
  void Close();
  bool IsOpen() const;

  // Reads one message: true with *read bytes; false on time-out (timeout_ms < 0: no
  // limit), failure or Close.
  bool Read(void* buffer, uint32_t size, uint32_t* read, int timeout_ms);
  // Writes one message without waiting for the reader (a full queue is waited on for a
  // short bounded time only). false on failure, with the errno in *error when given.
  bool Write(const void* data, uint32_t length, int* error = nullptr);

  // A callback starts the receive thread if it is not running; an empty one stops it.
  void SetMsgCallBack(MsgCallback callback);
  bool StartRevMsgThread();
  // Stops the receive thread and joins it; may be called any number of times.
  void StopRevMsgThread();

 private:
  void RevMsgThread(MsgCallback callback);

  // Guards queue_ and max_msg_size_: shared by Read, Write and the receive thread for the
  // whole of their call, exclusive for Open and Close.
  mutable std::shared_mutex io_mutex_;
  platform::MessageQueue queue_;
  uint32_t max_msg_size_ = 0;

  // Manual-reset: set to wake the receive thread and pending reads.
  platform::Event stop_event_{true};
  std::atomic<bool> stop_flag_{false};

  std::mutex thread_mutex_;  // guards callback_ and thread_
  MsgCallback callback_;
  std::thread thread_;
};
