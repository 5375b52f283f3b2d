// POSIX message queues, non-blocking underneath so that every wait is a poll() that a stop
// event can end.
#include "platform/message_queue.h"

#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform_log.h"
#include "platform/poll_wait.h"
#include "platform/shared_name.h"

namespace platform {
namespace {

constexpr long kDefaultMaxMessages = 10;  // the kernel's default msg_max
constexpr int kOpenAttempts = 5;          // create/open races with a peer that unlinks

// Creates the queue with the largest capacity the system accepts: msg_max may be above
// what this user's RLIMIT_MSGQUEUE leaves, so the capacity is halved until it fits.
// Returns the descriptor, -1 with errno EEXIST when the queue exists, or -1 on failure.
int create_queue(const std::string& name, int flags, size_t message_size) {
  for (long count = MessageQueue::system_max_messages(); count >= 1; count /= 2) {
    mq_attr attr{};
    attr.mq_maxmsg = count;
    attr.mq_msgsize = static_cast<long>(message_size);
    const int fd = ::mq_open(name.c_str(), flags | O_CREAT | O_EXCL, 0600, &attr);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // exactly owner-only, whatever the umask
      return fd;
    }
    if (errno != EINVAL && errno != EMFILE && errno != ENOMEM) return -1;
  }
  return -1;
}

}  // namespace

long MessageQueue::system_max_messages() {
  long value = 0;
  if (std::FILE* f = std::fopen("/proc/sys/fs/mqueue/msg_max", "r")) {
    if (std::fscanf(f, "%ld", &value) != 1) value = 0;
    std::fclose(f);
  }
  return value > 0 ? value : kDefaultMaxMessages;
}

bool MessageQueue::open(std::string_view name, size_t message_size, QueueAccess access) {
  close();
  full_name_ = shared_object_name(name);
  const int flags = O_NONBLOCK | (access == QueueAccess::kRead ? O_RDONLY : O_WRONLY);
  int fd = -1;
  for (int attempt = 0; attempt < kOpenAttempts && fd < 0; ++attempt) {
    fd = create_queue(full_name_, flags, message_size);
    if (fd < 0 && errno == EEXIST) fd = ::mq_open(full_name_.c_str(), flags);
    if (fd < 0 && errno != ENOENT) break;  // ENOENT: removed between the two calls
  }
  if (fd < 0) {
    PLATFORM_ERROR("queue %s: open failed: %s\n", full_name_.c_str(), std::strerror(errno));
    return false;
  }
  mq_attr attr{};
  const char* why = untrusted_reason(fd);
  if (why == nullptr && ::mq_getattr(fd, &attr) != 0) why = "has no attributes";
  if (why == nullptr && attr.mq_msgsize != static_cast<long>(message_size)) {
    why = "carries messages of another size";
  }
  if (why != nullptr) {
    PLATFORM_ERROR("queue %s refused: it %s\n", full_name_.c_str(), why);
    ::mq_close(fd);
    return false;
  }
  fd_ = fd;
  message_size_ = message_size;
  capacity_ = attr.mq_maxmsg;
  return true;
}

void MessageQueue::close() {
  if (fd_ >= 0) ::mq_close(fd_);
  fd_ = -1;
  capacity_ = 0;
}

int MessageQueue::send(std::span<const uint8_t> message, int full_wait_ms) {
  if (fd_ < 0) return EBADF;
  if (message.size() > message_size_) return EMSGSIZE;
  const Deadline deadline(full_wait_ms > 0 ? full_wait_ms : 0);
  for (;;) {
    if (::mq_send(fd_, reinterpret_cast<const char*>(message.data()), message.size(), 0) == 0) {
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    if (deadline.remaining() == 0) return EAGAIN;
    pollfd p{fd_, POLLOUT, 0};
    if (poll_retry(&p, 1, deadline) < 0) return errno;
  }
}

ssize_t MessageQueue::receive(std::span<uint8_t> buffer, int timeout_ms, Event* stop) {
  if (fd_ < 0 || buffer.size() < message_size_) return kError;
  const Deadline deadline(timeout_ms);
  for (;;) {
    const ssize_t n =
        ::mq_receive(fd_, reinterpret_cast<char*>(buffer.data()), buffer.size(), nullptr);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EINTR) {
      PLATFORM_ERROR("queue %s: receive failed: %s\n", full_name_.c_str(), std::strerror(errno));
      return kError;
    }
    if (deadline.remaining() == 0) return 0;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    const int ready = poll_retry(fds, stop != nullptr ? 2 : 1, deadline);
    if (ready < 0) {
      PLATFORM_ERROR("queue %s: poll failed: %s\n", full_name_.c_str(), std::strerror(errno));
      return kError;
    }
    // An auto-reset stop is consumed here; a manual-reset one stays set for others.
    if (stop != nullptr && (fds[1].revents & POLLIN) != 0 && stop->try_consume()) return kStopped;
  }
}

bool MessageQueue::unlink(std::string_view name) {
  return ::mq_unlink(shared_object_name(name).c_str()) == 0;
}

}  // namespace platform
