/*
 * Fixes the end of a wait once, on the monotonic clock, so that repeated polls share one time-out
 * instead of restarting it.
 */
#include "platform/poll_wait.h"

#include <cerrno>

#include "platform/platform.h"

namespace platform {

Deadline::Deadline(int timeout_ms)
    : infinite_(timeout_ms < 0), end_(infinite_ ? 0 : monotonic_ms() + timeout_ms) {}

int Deadline::remaining() const {
  if (infinite_) return -1;
  const int64_t left = end_ - monotonic_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

int poll_retry(pollfd* fds, nfds_t count, const Deadline& deadline) {
  for (;;) {
    // Recomputed on each pass: a 200 ms wait interrupted after 150 ms polls again for about 50.
    const int ready = ::poll(fds, count, deadline.remaining());
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

int poll_retry(pollfd* fds, nfds_t count, int timeout_ms) {
  return poll_retry(fds, count, Deadline(timeout_ms));
}

}  // namespace platform
