// The local clients: one ClientConnection per accepted socket, and the registry of the
// names they registered under.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace host {

// One accepted client. Frames for it are sent without blocking: what the socket does not
// take at once waits in a backlog bounded in bytes, which the client's receive thread
// sends when the socket can take more; a frame that would take the backlog past its bound
// is dropped whole (a stuck client never holds up the others). Closing happens once the
// last holder lets go.
class ClientConnection {
 public:
  ClientConnection(int fd, std::string peer, size_t backlog_limit);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  int fd() const { return fd_; }
  const std::string& peer() const { return peer_; }
  // Sends the frame's bytes (from any thread); false when it was dropped.
  bool send_frame(std::string_view bytes);
  // Sends what waits in the backlog; false when the socket failed.
  bool flush();
  bool has_backlog() const;
  // Set when the backlog grew or the client is to end; its receive thread waits on it.
  platform::Event& wake() { return wake_; }
  // Ends the client's receive thread (its socket reads end).
  void shut_down();
  bool failed() const { return failed_; }

 private:
  bool send_locked();

  const int fd_;
  const std::string peer_;
  const size_t backlog_limit_;
  mutable std::mutex out_mutex_;  // backlog_ and every send on the socket
  std::string backlog_;
  uint64_t dropped_frames_ = 0;  // guarded by out_mutex_
  std::atomic<bool> failed_{false};
  platform::Event wake_;
};

using ClientPtr = std::shared_ptr<ClientConnection>;

// Names to connections, and every live connection. One lock.
class ClientRegistry {
 public:
  // Counts a new connection in; false when max clients are already connected.
  bool add(const ClientPtr& client, size_t max_clients);
  // Registers the name (up to 255 bytes): an existing name now leads to this client.
  void register_name(const std::string& name, const ClientPtr& client);
  // Removes the client and the names that lead to it.
  void remove(const ClientPtr& client);
  ClientPtr find(std::string_view name) const;
  std::vector<ClientPtr> all() const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;  // names_, clients_
  std::map<std::string, ClientPtr, std::less<>> names_;
  std::set<ClientPtr> clients_;
};

}  // namespace host
