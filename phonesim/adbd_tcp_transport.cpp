// The TCP carrier: a connected stream socket. close() shuts the socket down, which wakes
// a blocked poll or send; the descriptor itself is closed by the destructor only, so that
// no other thread can see its number reused.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "phonesim/adbd_transport.h"

namespace phonesim::adbd {

namespace {

constexpr int kPollMs = 200;

class TcpTransport : public Transport {
 public:
  explicit TcpTransport(int fd) : fd_(fd) {}
  ~TcpTransport() override {
    close();
    ::close(fd_);
  }

  int read(std::span<uint8_t> buffer) override {
    if (closed_) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return closed_ ? -1 : 0;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    return n > 0 ? static_cast<int>(n) : -1;
  }

  bool write(std::span<const uint8_t> header, std::span<const uint8_t> payload) override {
    return send_all(header) && send_all(payload);
  }

  void close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  const char* name() const override { return "tcp"; }

 private:
  bool send_all(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      if (closed_) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
  }

  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Transport> make_tcp_transport(int fd) { return std::make_unique<TcpTransport>(fd); }

}  // namespace phonesim::adbd
