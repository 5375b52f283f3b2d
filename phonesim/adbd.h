// The simulated phone's adbd on TCP, the way a phone listens for network debugging: any
// number of connections on 127.0.0.1, each served by its own adbd::Connection, all on
// one AdbdSystem (the same one a Phone serves on its USB ADB interface, or one of its own).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "phonesim/adbd_system.h"

namespace phonesim {

namespace adbd {
class Connection;
}

class Adbd {
 public:
  explicit Adbd(std::shared_ptr<AdbdSystem> system);
  ~Adbd();  // stop()
  Adbd(const Adbd&) = delete;
  Adbd& operator=(const Adbd&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and starts accepting. Returns the port,
  // or -1 (the reason in errno) when it cannot listen or already does.
  int listen(uint16_t port);
  uint16_t port() const { return port_; }
  // Closes the listener and every connection and joins every thread. May be called twice.
  void stop();

  AdbdSystem& system() { return *system_; }
  // Connections still open.
  size_t connection_count();

 private:
  void accept_loop();
  void reap(bool all);

  const std::shared_ptr<AdbdSystem> system_;
  std::mutex lifecycle_mu_;  // serialises listen() and stop(); guards accepter_
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that wakes the accept loop
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> stop_{false};
  std::thread accepter_;

  std::mutex mu_;  // guards connections_
  std::vector<std::unique_ptr<adbd::Connection>> connections_;
};

}  // namespace phonesim
