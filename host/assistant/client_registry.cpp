// Client connections and the registry of their names.
#include "host/assistant/client_registry.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/assistant/assistant_log.h"

namespace host {

// Carries outgoing bytes to local clients without blocking the sender, and tracks which clients
// are live and which names lead to them. Every frame passes through the connection's backlog, so
// bytes leave in order whether the sending thread or a later flush moves them. Connections are
// shared pointers: removal from the registry only drops its references, and the descriptor closes
// with the last holder.
ClientConnection::ClientConnection(int fd, std::string peer, size_t backlog_limit)
    : fd_(fd), peer_(std::move(peer)), backlog_limit_(backlog_limit) {}

ClientConnection::~ClientConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller holds out_mutex_. A partial send removes only the accepted bytes; a full socket
// counts as success with the rest kept, and any other error marks the client failed for good.
bool ClientConnection::send_locked() {
  while (!backlog_.empty()) {
    const ssize_t n = ::send(fd_, backlog_.data(), backlog_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      backlog_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      failed_ = true;
      backlog_.clear();
      return false;
    }
  }
  return true;
}

bool ClientConnection::send_frame(std::string_view bytes) {
  bool woke = false;
  {
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (failed_) return false;
    // One frame is always taken into an empty backlog, whatever its size.
    if (!backlog_.empty() && backlog_.size() + bytes.size() > backlog_limit_) {
      // Only the first drop is logged, until a flush empties the backlog and resets the count.
      if (dropped_frames_++ == 0) {
        ASSISTANT_WARNING("client %s does not read: frames for it are dropped\n", peer_.c_str());
      }
      return false;
    }
    const bool was_empty = backlog_.empty();
    backlog_.append(bytes);
    // A backlog that already held bytes is left to flush(), since the socket was full before.
    if (was_empty) send_locked();
    woke = !backlog_.empty();
  }
  if (woke) wake_.set();
  return true;
}

bool ClientConnection::flush() {
  std::lock_guard<std::mutex> lock(out_mutex_);
  const bool ok = send_locked();
  if (backlog_.empty()) dropped_frames_ = 0;
  return ok;
}

bool ClientConnection::has_backlog() const {
  std::lock_guard<std::mutex> lock(out_mutex_);
  return !backlog_.empty();
}

// The descriptor stays open here, so its number cannot be reused while another thread still holds
// this connection.
void ClientConnection::shut_down() {
  ::shutdown(fd_, SHUT_RDWR);
  wake_.set();
}

bool ClientRegistry::add(const ClientPtr& client, size_t max_clients) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the same lock as the insert, so simultaneous additions cannot pass the maximum
  // together.
  if (clients_.size() >= max_clients) return false;
  clients_.insert(client);
  return true;
}

void ClientRegistry::register_name(const std::string& name, const ClientPtr& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_[name] = client;
}

void ClientRegistry::remove(const ClientPtr& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.erase(client);
  for (auto it = names_.begin(); it != names_.end();) {
    // Compares connections, not names, so a name since taken over by another client survives.
    it = it->second == client ? names_.erase(it) : std::next(it);
  }
}

ClientPtr ClientRegistry::find(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = names_.find(name);
  return it == names_.end() ? nullptr : it->second;
}

std::vector<ClientPtr> ClientRegistry::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {clients_.begin(), clients_.end()};
}

size_t ClientRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

}  // namespace host
