#include "platform/poll_wait.h"

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

int poll_retry(pollfd* fds, nfds_t count, int timeout_ms) {
  const int64_t end = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
  int left = timeout_ms;
  for (;;) {
    const int ready = ::poll(fds, count, left);
    if (ready >= 0 || errno != EINTR) return ready;
    if (timeout_ms >= 0) {
      const int64_t remaining = end - monotonic_ms();
      left = remaining > 0 ? static_cast<int>(remaining) : 0;
    }
  }
}

}  // namespace platform
