// The phone control socket: one thread polls the listening socket and every connection.
#include "host/phone_control.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "host/host_log.h"
#include "platform/poll_wait.h"

namespace host {
namespace {

// One thread serves line requests from local connections, one at a time. start() binds the socket
// and launches the thread. run() polls the stop event, the listening socket and the clients,
// gathers bytes in each client's pending text, passes each ended line to the handler and writes
// its answer back. The handler runs on that thread, so a slow request delays every other client.
// stop() joins the thread before it closes the listening socket, so run() never polls a closed
// descriptor.
struct Client {
  int fd = -1;
  std::string pending;  // bytes of a line not ended yet
};

void write_line(int fd, const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    // send() may take only part of the line, hence the loop. Without MSG_NOSIGNAL a client that
    // has closed its end would raise SIGPIPE, which ends the process by default.
    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away or stopped reading: it loses its answer
    done += static_cast<size_t>(n);
  }
}

// The kernel supplies the peer's user id, so the client cannot choose it. A failed query counts as
// another user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::geteuid();
}

}  // namespace

std::string phone_control_path() { return platform::runtime_dir() + "/phone-control"; }

bool PhoneControlServer::start(const std::string& path, Handler handler, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second start while the thread is running succeeds but ignores the new path and handler.
  if (thread_.joinable()) return true;
  sockaddr_un address{};
  // The limit leaves room for the terminating zero: with a sun_path of 108 bytes, a path of 107
  // still fits.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "the socket path \"" + path + "\" is empty or too long";
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Only a socket may be replaced: an earlier run's socket file, never anything else.
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link at this path is refused even when it points
  // to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(fd);
      *error = path + " exists and is not a socket";
      return false;
    }
    ::unlink(path.c_str());
  }
  // bind() creates the file under this mask, so group and others have no access from its first
  // moment. The mask belongs to the whole process and is put back at once.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  path_ = path;
  handler_ = std::move(handler);
  // stop() leaves the event set; without the reset a restarted thread would end at its first poll.
  stop_event_.reset();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    *error = e.what();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    listen_fd_ = -1;
    return false;
  }
  return true;
}

// Must not be called from the handler, which runs on the thread joined here.
void PhoneControlServer::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_event_.set();
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    listen_fd_ = -1;
  }
}

void PhoneControlServer::run() {
  pthread_setname_np(pthread_self(), "phone-control");
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({stop_event_.fd(), POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    // Client i sits at index i + 2, after the stop event and the listening socket. The list is
    // rebuilt each round because clients come and go.
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (platform::poll_retry(fds.data(), fds.size(), platform::kWaitInfinite) < 0) break;
    if ((fds[0].revents & POLLIN) != 0) break;
    // Requests first, then new connections (the indexes of fds follow clients).
    std::vector<Client> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      bool open = true;
      if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[512];
        // Accepted sockets are in blocking mode, so MSG_DONTWAIT keeps a wake-up without data from
        // stalling the thread. After a hang-up, bytes already sent are read first; only then does
        // recv() return 0.
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          open = false;
        } else if (n > 0) {
          c.pending.append(buffer, static_cast<size_t>(n));
          size_t end;
          // One read may hold several lines or part of one: "status\nunpl" answers status and
          // keeps "unpl" for the next read.
          while (open && (end = c.pending.find('\n')) != std::string::npos) {
            std::string line = c.pending.substr(0, end);
            c.pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            write_line(c.fd, handler_(line));
          }
          // Bounds what a client can pile up without ending a line: at most 256 bytes kept plus
          // one read of 512.
          if (c.pending.size() > kMaxLine) {
            write_line(c.fd, "error a request is one line of at most " + std::to_string(kMaxLine) +
                                 " characters");
            open = false;
          }
        }
      }
      if (open) {
        kept.push_back(std::move(c));
      } else {
        ::close(c.fd);
      }
    }
    clients = std::move(kept);
    if ((fds[1].revents & POLLIN) != 0) {
      // The listening socket is non-blocking, so a client that gave up after the poll yields -1
      // here instead of a wait.
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (!same_user(fd)) {
          HOST_WARNING("phone control: a connection of another user refused\n");
          ::close(fd);
        } else if (clients.size() >= kMaxClients) {
          write_line(fd, "error too many connections");
          ::close(fd);
        } else {
          clients.push_back({fd, {}});
        }
      }
    }
  }
  for (const Client& c : clients) ::close(c.fd);
}

}  // namespace host
