/*
 * Accepts TCP connections on the loopback address and gives each to an adbd::Connection of its
 * own, all sharing one AdbdSystem. listen() prepares the socket and an eventfd and then starts one
 * accept thread, which waits on both. stop() writes to the eventfd, joins that thread and then
 * stops the connections. Ended connections are collected by reap(), on each accept and each count.
 * An object serves one run: after stop(), listen() fails.
 */
#include "phonesim/adbd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "phonesim/adbd_connection.h"

namespace phonesim {

namespace {
// Connections beyond this many are closed as soon as they are accepted.
constexpr size_t kMaxConnections = 32;
// How long the accept loop rests after running out of descriptors.
constexpr int kAcceptRetryMs = 100;
}  // namespace

Adbd::Adbd(std::shared_ptr<AdbdSystem> system) : system_(std::move(system)) {}

Adbd::~Adbd() { stop(); }

int Adbd::listen(uint16_t port) {
  std::lock_guard life(lifecycle_mu_);
  // stop_ is never cleared, so this also refuses a listen() after stop().
  if (listen_fd_ >= 0 || stop_) {
    errno = EALREADY;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // getsockname() overwrites addr with the bound address, which is how a request for port 0 learns
  // its real port.
  if (wake < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may change errno, and the caller is promised the reason of the first failure.
    const int saved = errno;
    ::close(fd);
    if (wake >= 0) ::close(wake);
    errno = saved;
    return -1;
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop reads both descriptors without a lock.
  accepter_ = std::thread([this] { accept_loop(); });
  return port_;
}

void Adbd::stop() {
  std::lock_guard life(lifecycle_mu_);
  // Set before the wake-up, so the woken loop sees it. Nothing reads the eventfd, so it stays
  // readable and also ends a retry wait that begins later.
  stop_ = true;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  // The join comes first: after it no connection can be added behind reap(), and no thread still
  // polls the descriptors closed below.
  if (accepter_.joinable()) accepter_.join();
  reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

size_t Adbd::connection_count() {
  reap(false);
  std::lock_guard lock(mu_);
  return connections_.size();
}

void Adbd::accept_loop() {
  while (!stop_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (stop_ || (fds[1].revents & POLLIN)) break;
    // After an interrupted poll both revents are still 0, so the loop comes through here and polls
    // again.
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: the connection waits in the backlog; look again a
      // little later instead of spinning (a stop still wakes the wait).
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake{wake_fd_, POLLIN, 0};
        ::poll(&wake, 1, kAcceptRetryMs);
      }
      continue;
    }
    // Ended connections go first, so that they do not count towards the limit below.
    reap(false);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mu_);
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<adbd::Connection>(system_, adbd::make_tcp_transport(fd));
    connection->start();
    connections_.push_back(std::move(connection));
  }
}

void Adbd::reap(bool all) {
  // Connections are moved out under the lock but stopped after it is released, so a slow stop()
  // does not hold up others who need mu_.
  std::vector<std::unique_ptr<adbd::Connection>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->ended()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->stop();
}

}  // namespace phonesim
