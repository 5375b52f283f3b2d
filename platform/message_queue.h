// Named point-to-point message queues on POSIX message queues ("/<namespace>.<name>").
// A queue lives on when its reader or writer goes away, so messages sent before the
// reader opens it wait for the reader. Every queue is owner-only (0600) and holds as many
// messages as the system allows (/proc/sys/fs/mqueue/msg_max).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace platform {

enum class QueueAccess { kRead, kWrite };

// One open end of a queue. Not thread-safe: its owner serialises open and close against
// send and receive.
class MessageQueue {
 public:
  // How long a send waits for room in a full queue before the message is lost.
  static constexpr int kFullWaitMs = 200;
  // receive() results besides a byte count (0 is a time-out).
  static constexpr ssize_t kError = -1;
  static constexpr ssize_t kStopped = -2;

  MessageQueue() = default;
  ~MessageQueue() { close(); }
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Opens the queue, creating it when missing. Refuses (false, logged) a queue that is not
  // this user's private object or whose message size is not message_size.
  bool open(std::string_view name, size_t message_size, QueueAccess access);
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // How many messages the queue holds at most; 0 when closed.
  long capacity() const { return capacity_; }
  const std::string& full_name() const { return full_name_; }

  // Sends one message of at most the message size; a full queue is waited on for up to
  // full_wait_ms. Returns 0, or an errno: EAGAIN when the queue stayed full (the message
  // is lost), EMSGSIZE, EBADF when closed.
  int send(std::span<const uint8_t> message, int full_wait_ms = kFullWaitMs);
  // Receives one message into buffer (at least the message size). Returns its length, 0
  // on time-out (timeout_ms < 0: no limit), kStopped as soon as stop is signalled (it is
  // not consumed), kError on failure (logged).
  ssize_t receive(std::span<uint8_t> buffer, int timeout_ms, Event* stop = nullptr);

  // Removes the name; ends that are open keep working. false when there was none.
  static bool unlink(std::string_view name);
  // The most messages one queue may hold on this system.
  static long system_max_messages();

 private:
  int fd_ = -1;
  size_t message_size_ = 0;
  long capacity_ = 0;
  std::string full_name_;
};

}  // namespace platform
