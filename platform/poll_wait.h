// poll() with a time-out that a signal does not cut short, for the descriptors of the
// inter-process pieces (queues, stop events, process handles).
#pragma once

#include <poll.h>

namespace platform {

// Ready descriptor count, 0 on time-out, -1 on error (errno set). timeout_ms < 0: no limit.
// EINTR is retried with the time that is left.
int poll_retry(pollfd* fds, nfds_t count, int timeout_ms);

}  // namespace platform
