// poll() with a time-out that a signal does not cut short, and the time left of a wait,
// for the platform's waits on several descriptors (events, queues, stop events, processes).
#pragma once

#include <poll.h>

#include <cstdint>

namespace platform {

// The time left of a wait; a negative time-out means no limit.
class Deadline {
 public:
  explicit Deadline(int timeout_ms);
  // Milliseconds for poll(): -1 without limit, else what is left (0 once passed).
  int remaining() const;

 private:
  bool infinite_;
  int64_t end_;
};

// Ready descriptor count, 0 on time-out, -1 on error (errno set). EINTR is retried with the
// time that is left.
int poll_retry(pollfd* fds, nfds_t count, const Deadline& deadline);
// The same with a time-out in milliseconds (< 0: no limit).
int poll_retry(pollfd* fds, nfds_t count, int timeout_ms);

// Waits until fd is readable and take() gets the signal; when another waiter took it
// between the two, waits on. 1 taken, 0 time-out, -1 poll failed (errno set).
template <typename Take>
int wait_readable(int fd, int timeout_ms, Take take) {
  const Deadline deadline(timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll_retry(&p, 1, deadline);
    if (ready <= 0) return ready;
    if (take()) return 1;
  }
}

}  // namespace platform
