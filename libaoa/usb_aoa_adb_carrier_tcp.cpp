// A TCP connection to a phone's network adbd. Every wait is a poll() on the socket and on
// a manual-reset event that wake() sets, so a stop request ends it at once.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "libaoa/usb_aoa_adb_carrier.h"
#include "libaoa/usb_aoa_adb_log.h"
#include "platform/platform.h"

namespace adb {
namespace {

// Owns the socket from construction and closes it when destroyed. Reads and writes block only in
// wait(), never in recv or send, which is what lets wake() end them.
class TcpCarrier : public Carrier {
 public:
  TcpCarrier(int fd, CarrierTiming timing) : fd_(fd), timing_(timing) {}
  ~TcpCarrier() override { ::close(fd_); }
  // False when the wake event could not be made.
  bool usable() const { return wake_.valid(); }

  // With 1000 ms and 5 attempts, a silent peer gives kTimedOut after about 5 s. With `until` 2300
  // ms away the waits are 1000, 1000 and 300 ms, and the next pass finds 0 ms left and gives up.
  int read(std::span<uint8_t> buffer, int attempts, CarrierClock::time_point until) override {
    if (attempts <= 0) attempts = timing_.attempts;
    int timeouts = 0;
    for (;;) {
      unsigned ms = attempt_ms(timing_.attempt_timeout_ms, until);
      if (ms == 0) return kTimedOut;
      int w = wait(POLLIN, ms);
      // 0 (woken) and kGone already have the meaning the Carrier interface gives them, so they go
      // straight to the caller.
      if (w <= 0) return w;
      if (w == kNotYet) {
        if (++timeouts >= attempts) return kTimedOut;
        continue;
      }
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<int>(n);
      // The socket is non-blocking, so a readiness report may still yield nothing; waiting again
      // costs no attempt. A recv of 0 means the peer closed and falls through to kGone.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      XADB_INFO("aoa_adb_read: Device offline.\n");
      return kGone;
    }
  }

  int write(std::span<const uint8_t> data, CarrierClock::time_point until) override {
    size_t sent = 0;
    int timeouts = 0;
    while (sent < data.size()) {
      unsigned ms = attempt_ms(timing_.attempt_timeout_ms, until);
      if (ms == 0) {
        XADB_ERR("LIBUSB_ERROR_TIMEOUT\n");
        return kTimedOut;
      }
      int w = wait(POLLOUT, ms);
      if (w <= 0) return w;
      if (w == kNotYet) {
        if (++timeouts >= timing_.attempts) {
          XADB_ERR("LIBUSB_ERROR_TIMEOUT\n");
          return kTimedOut;
        }
        continue;
      }
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        XADB_INFO("aoa_adb_write: Device offline.\n");
        return kGone;
      }
      sent += static_cast<size_t>(n);
      // Progress restarts the count, so the limit applies to waits in a row without a byte sent. A
      // slow but moving peer is bounded only by `until`.
      timeouts = 0;
    }
    return static_cast<int>(sent);
  }

  int write_message(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                    CarrierClock::time_point until) override {
    // Joined so that one send can carry both; with TCP_NODELAY set, a header sent alone could
    // leave as its own small packet.
    joined_.assign(header.begin(), header.end());
    joined_.insert(joined_.end(), payload.begin(), payload.end());
    int r = write(joined_, until);
    return r == static_cast<int>(joined_.size()) ? 0 : (r < 0 ? r : -1);
  }

  void wake() override { wake_.set(); }

 private:
  static constexpr int kReady = 1;
  // Positive on purpose: callers test w <= 0 first to catch a wake or an error.
  static constexpr int kNotYet = 2;

  // kReady, kNotYet after `ms`, 0 when woken, kGone on a socket error.
  int wait(short events, unsigned ms) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(ms));
    if (r < 0) return errno == EINTR ? kNotYet : kGone;
    // Looked at before the socket, so a stop request wins even when data is ready.
    if (fds[1].revents != 0) return 0;
    if (r == 0) return kNotYet;
    return kReady;  // errors and hang-ups show up in the recv or send that follows
  }

  int fd_;
  platform::Event wake_{true};   // stays set: every later wait returns at once too
  std::vector<uint8_t> joined_;  // header and payload of one message; writers hold the write lock
  CarrierTiming timing_;
};

// Connects without blocking past the attempt time-out. Returns the socket or -1.
int connect_bounded(const addrinfo& ai, unsigned timeout_ms) {
  // Non-blocking from the start: connect returns at once with EINPROGRESS, and the poll below
  // bounds the wait. No wake event watches this poll, so only its outcome or the time-out ends it.
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return -1;
  int r = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (r < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Stays ETIMEDOUT when the poll runs out; otherwise SO_ERROR overwrites it with the real
    // outcome, 0 meaning connected.
    int err = ETIMEDOUT;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(timeout_ms)) == 1) {
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    r = err == 0 ? 0 : -1;
    errno = err;
  }
  if (r < 0) {
    // close may change errno, and the caller builds its message from it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::unique_ptr<Carrier> make_tcp_carrier(const std::string& host_port, CarrierTiming timing,
                                          std::string* error) {
  // The last colon separates the port, so "phone:5555" gives "phone" and "5555", and the colons
  // inside a bracketed IPv6 host stay with the host. The brackets are dropped below because
  // getaddrinfo wants the bare address.
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == host_port.size()) {
    if (error) *error = "bad address '" + host_port + "' (want HOST:PORT)";
    return nullptr;
  }
  std::string host = host_port.substr(0, colon);
  std::string port = host_port.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int g = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (g != 0) {
    if (error) *error = "cannot resolve '" + host_port + "': " + gai_strerror(g);
    return nullptr;
  }
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    // Each address gets the whole budget of a transfer, 1000 ms times 5 attempts = 5000 ms by
    // default, cut to what is left until the deadline.
    unsigned ms = attempt_ms(timing.attempt_timeout_ms * static_cast<unsigned>(timing.attempts),
                             timing.deadline);
    if (ms == 0) {
      last_errno = ETIMEDOUT;
      break;
    }
    fd = connect_bounded(*ai, ms);
    if (fd < 0) last_errno = errno;
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    if (error) *error = "cannot connect to " + host_port + ": " + std::strerror(last_errno);
    return nullptr;
  }
  auto carrier = std::make_unique<TcpCarrier>(fd, timing);
  // The carrier owns the socket by now, so returning null here closes it too.
  if (!carrier->usable()) {
    if (error) *error = "eventfd failed";
    return nullptr;
  }
  return carrier;
}

}  // namespace adb
