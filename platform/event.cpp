// Events on eventfd: one poll() can wait for several events at once.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_log.h"
#include "platform/poll_wait.h"

namespace platform {

Event::Event(bool manual_reset, bool initially_set)
    : fd_(::eventfd(initially_set ? 1u : 0u, EFD_NONBLOCK | EFD_CLOEXEC)), manual_(manual_reset) {
  if (fd_ < 0) PLATFORM_ERROR("eventfd failed: errno %d\n", errno);
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::set() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // EAGAIN means the counter is full, so the event is signalled already.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::reset() {
  if (fd_ < 0) return;
  uint64_t value = 0;
  // One read takes the whole counter; EAGAIN means it was not signalled.
  while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool Event::try_consume() {
  if (fd_ < 0) return false;
  if (manual_) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }
  uint64_t value = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // EAGAIN: another waiter took the signal first
  }
}

bool Event::wait(int timeout_ms) {
  if (fd_ < 0) return false;
  const int taken = wait_readable(fd_, timeout_ms, [this] { return manual_ || try_consume(); });
  if (taken < 0) PLATFORM_ERROR("poll failed: errno %d\n", errno);
  return taken > 0;
}

int wait_any(std::span<Event* const> events, int timeout_ms) {
  if (events.empty()) {
    PLATFORM_ERROR("wait_any without events\n");
    return kWaitTimeout;
  }
  std::vector<pollfd> fds;
  fds.reserve(events.size());
  for (Event* event : events) {
    if (event == nullptr || event->fd() < 0) {
      PLATFORM_ERROR("wait_any: invalid event\n");
      return kWaitTimeout;
    }
    fds.push_back(pollfd{event->fd(), POLLIN, 0});
  }
  const Deadline deadline(timeout_ms);
  for (;;) {
    const int ready = poll_retry(fds.data(), fds.size(), deadline);
    if (ready < 0) {
      PLATFORM_ERROR("poll failed: errno %d\n", errno);
      return kWaitTimeout;
    }
    if (ready == 0) return kWaitTimeout;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
        PLATFORM_ERROR("wait_any: event %zu is broken\n", i);
        return kWaitTimeout;
      }
    }
    // The lowest signalled index wins; only that one is consumed.
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) != 0 && events[i]->try_consume()) return static_cast<int>(i);
    }
    for (pollfd& p : fds) p.revents = 0;
  }
}

int wait_any(std::initializer_list<Event*> events, int timeout_ms) {
  return wait_any(std::span<Event* const>(events.begin(), events.size()), timeout_ms);
}

}  // namespace platform
