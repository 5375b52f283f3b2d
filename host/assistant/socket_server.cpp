// The socket server: accept thread and client receive threads.
#include "host/assistant/socket_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "host/assistant/assistant_frame.h"
#include "host/assistant/assistant_log.h"
#include "platform/poll_wait.h"

namespace host {
namespace {

// Listens on one numeric address and gives each accepted client its own receive thread, which
// reads the name, registers it, and then passes whole frames or raw bytes to the handlers. The
// stop event is part of each poll, so setting it once ends the accept loop and the receive
// threads. stop joins the accept thread first, so that no client can be added while the others are
// shut down. A receive thread also writes out its client's backlog when the socket can take data
// again.
constexpr int kListenBacklog = 10;
constexpr size_t kNameRead = 1024;     // the first read, which holds the name
constexpr size_t kFramedRead = 65536;  // each read of a framed client
constexpr size_t kRawRead = 2024;      // each read of the raw-mode client
constexpr int kAcceptRetryMs = 100;    // after running out of descriptors

std::string peer_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// The reads use MSG_DONTWAIT, so recv can find nothing even after poll reported data. The callers
// then poll again instead of ending the client.
bool transient_receive_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

int SocketServer::start(const AssistantSettings& settings) {
  // The accept thread stays joinable after its loop has ended, so a new start needs a stop()
  // first. Until then the call reports success and leaves the settings as they are.
  if (accept_thread_.joinable() || listen_fd_ >= 0) return kServerStarted;
  settings_ = settings;
  const std::string where = settings.listen_address + ":" + std::to_string(settings.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags rule out name lookups, so a host name in the setting fails at once instead
  // of waiting for a resolver. AF_UNSPEC lets the address text itself choose IPv4 or IPv6.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(settings.listen_address.c_str(), std::to_string(settings.port).c_str(), &hints,
                    &found) != 0 ||
      found == nullptr) {
    ASSISTANT_ERROR("assistant server: listen_address %s is not a numeric address\n",
                    settings.listen_address.c_str());
    return kServerBindFailed;
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ASSISTANT_ERROR("assistant server: no socket for %s: %s\n", where.c_str(),
                    std::strerror(errno));
    ::freeaddrinfo(found);
    return kServerSocketFailed;
  }
  // Lets a restarted server bind again while connections of the earlier run are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int bound = ::bind(fd, found->ai_addr, found->ai_addrlen);
  // Kept at once, because freeaddrinfo may change errno. The list itself can go only after bind,
  // which reads the address from it.
  const int bind_error = errno;
  ::freeaddrinfo(found);
  if (bound != 0) {
    ASSISTANT_ERROR("assistant server: cannot bind %s: %s\n", where.c_str(),
                    std::strerror(bind_error));
    ::close(fd);
    return kServerBindFailed;
  }
  if (::listen(fd, kListenBacklog) != 0) {
    ASSISTANT_ERROR("assistant server: cannot listen on %s: %s\n", where.c_str(),
                    std::strerror(errno));
    ::close(fd);
    return kServerListenFailed;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // With port 0 in the settings the kernel picks a free port, so the real one is read back from
  // the socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    port_ = local.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  }
  listen_fd_ = fd;
  // After an earlier stop() the event is still set and the thread set still closed. Both are made
  // ready before the accept thread runs: a set event would end its loop at once, and a closed set
  // would refuse its clients.
  stop_event_.reset();
  clients_.open();
  ASSISTANT_INFO("assistant server: listening on %s (port %d)\n", settings.listen_address.c_str(),
                 port_.load());
  accept_thread_ = std::thread([this] { accept_loop(); });
  return kServerStarted;
}

void SocketServer::stop() {
  stop_event_.set();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Closed only after the join, so the accept thread cannot poll or accept on a descriptor number
  // that has been given out again.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    port_ = 0;
  }
  for (const ClientPtr& client : registry_.all()) client->shut_down();
  clients_.close_and_join();
}

void SocketServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{stop_event_.fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // The stop event is looked at first: when both are ready, the waiting connection is not
    // accepted.
    if (platform::poll_retry(fds, 2, -1) < 0 || fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // These errors concern one call or one connection, such as a client that left between poll
      // and accept4. The listening socket still works.
      if (error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        ASSISTANT_WARNING("assistant server: accept: %s; trying again\n", std::strerror(error));
        // The connection that could not be accepted stays pending, so poll would report it again
        // at once. Waiting on the stop event keeps the loop from spinning and still lets stop()
        // end it without delay.
        if (stop_event_.wait(kAcceptRetryMs)) return;
        continue;
      }
      ASSISTANT_ERROR("assistant server: accept failed: %s; the server ends\n",
                      std::strerror(error));
      return;
    }
    auto client =
        std::make_shared<ClientConnection>(fd, peer_text(address), settings_.client_backlog_bytes);
    if (!registry_.add(client, static_cast<size_t>(settings_.max_clients))) {
      ASSISTANT_WARNING("assistant server: client %s refused: %d clients are connected\n",
                        client->peer().c_str(), settings_.max_clients);
      continue;  // closed as the last reference goes
    }
    ASSISTANT_DEBUG("assistant server: client %s connected\n", client->peer().c_str());
    // The thread's lambda holds its own reference, so the connection lives until serve returns
    // even when the registry has let go of it. If the set is closed, serve never runs, and the
    // client has to be removed here.
    if (!clients_.start([this, client] { serve(client); })) registry_.remove(client);
  }
}

// One deadline covers the whole wait, so repeated polls do not extend it. The name is taken from
// the first read that brings data: "abc", a zero and "XY" give the name "abc" and the rest "XY".
// Without a zero the read is the name, cut to kFrameMaxName, and the rest is empty.
bool SocketServer::read_name(const ClientPtr& client, std::string* name, std::string* rest) {
  const platform::Deadline deadline(settings_.name_timeout_ms);
  char buffer[kNameRead];
  for (;;) {
    pollfd fds[2] = {{stop_event_.fd(), POLLIN, 0}, {client->fd(), POLLIN, 0}};
    const int ready = platform::poll_retry(fds, 2, deadline);
    if (ready < 0 || fds[0].revents != 0) return false;
    if (ready == 0) {
      ASSISTANT_WARNING("assistant server: client %s sent no name within %d ms; closed\n",
                        client->peer().c_str(), settings_.name_timeout_ms);
      return false;
    }
    const ssize_t n = ::recv(client->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (transient_receive_error(errno)) continue;
      return false;
    }
    // The name ends at its zero (or with the read); what follows the zero is the stream.
    const std::string_view read(buffer, static_cast<size_t>(n));
    // find gives npos, the largest size_t, when there is no zero, so the minimum below falls back
    // to the read's length or the name limit.
    const size_t zero = read.find('\0');
    *name = std::string(read.substr(0, std::min({zero, read.size(), kFrameMaxName})));
    *rest = zero == std::string_view::npos ? std::string() : std::string(read.substr(zero + 1));
    return true;
  }
}

// The body of a client's thread. The name is registered before the named handler runs, so the
// handler already finds the client under it. A client that gives no name skips to the removal and
// shutdown, which both paths share.
void SocketServer::serve(const ClientPtr& client) {
  std::string name, rest;
  if (read_name(client, &name, &rest)) {
    registry_.register_name(name, client);
    ASSISTANT_INFO("assistant server: client %s registered as \"%s\"\n", client->peer().c_str(),
                   name.c_str());
    if (handlers_.named) handlers_.named(client, name);
    receive(client, name, name == kRawClientName, std::move(rest));
  }
  registry_.remove(client);
  client->shut_down();
  ASSISTANT_DEBUG("assistant server: client %s (\"%s\") ended\n", client->peer().c_str(),
                  name.c_str());
}

void SocketServer::receive(const ClientPtr& client, const std::string& name, bool raw,
                           std::string rest) {
  FrameAssembler frames(settings_.max_frame_bytes);
  uint64_t dropped_logged = 0;
  // Hands what arrived on; false when the client is to end.
  auto take = [&](std::string_view bytes) {
    if (raw) {
      if (!bytes.empty() && handlers_.raw) handlers_.raw(bytes);
      return true;
    }
    frames.feed(bytes);
    std::string frame;
    while (frames.next(&frame)) {
      FrameView view;
      // Wrong inner lengths cost this frame alone, and the loop goes on with the next one the
      // assembler has.
      if (!parse_frame(frame, true, &view)) {
        ASSISTANT_WARNING(
            "client \"%s\": a frame of %zu bytes whose lengths run past its "
            "total is dropped\n",
            name.c_str(), frame.size());
        continue;
      }
      if (handlers_.frame) handlers_.frame(std::move(frame));
    }
    // dropped_bytes is a running total and dropped_logged the part already seen, so the warning
    // comes once per connection, at the first loss.
    if (frames.dropped_bytes() > dropped_logged) {
      if (dropped_logged == 0) {
        ASSISTANT_WARNING("client \"%s\": bytes without a frame start are dropped\n", name.c_str());
      }
      dropped_logged = frames.dropped_bytes();
    }
    // Tested after the loop, so that whole frames received ahead of the bad total have been handed
    // on before the client ends.
    if (frames.error()) {
      ASSISTANT_WARNING("client \"%s\": frame total %llu outside %zu..%zu; closed\n", name.c_str(),
                        static_cast<unsigned long long>(frames.bad_total()), kFrameMinBytes,
                        settings_.max_frame_bytes);
      return false;
    }
    return true;
  };
  // These bytes came in the same read as the name. They must go first, or the stream would lack
  // its beginning.
  if (!take(rest)) return;
  std::string buffer(raw ? kRawRead : kFramedRead, '\0');
  for (;;) {
    // POLLOUT is asked for only with a backlog: an idle socket is usually writable, and poll would
    // return at once each time round. The wake event brings the loop back here to look at the
    // backlog again.
    const short out = client->has_backlog() ? POLLOUT : 0;
    pollfd fds[3] = {{stop_event_.fd(), POLLIN, 0},
                     {client->wake().fd(), POLLIN, 0},
                     {client->fd(), static_cast<short>(POLLIN | out), 0}};
    if (platform::poll_retry(fds, 3, -1) < 0 || fds[0].revents != 0) return;
    if (fds[1].revents != 0) client->wake().try_consume();
    if ((fds[2].revents & POLLOUT) != 0 && !client->flush()) return;
    if (client->failed()) return;
    // A hang-up or error goes on to recv as well, which returns the data still waiting, then 0 or
    // the error that ends the client. Skipping it would make the loop spin, since poll keeps
    // reporting both.
    if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(client->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (transient_receive_error(errno)) continue;
      return;
    }
    if (!take(std::string_view(buffer.data(), static_cast<size_t>(n)))) return;
  }
}

}  // namespace host
