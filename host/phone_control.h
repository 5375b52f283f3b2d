// The phone control: a Unix stream socket (<runtime dir>/phone-control, mode 0600) on
// which a person (socat) or a test asks, one line per request, for simulated phones to be
// plugged or unplugged. Each request gets one answer line. Only connections of this user
// are served.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace host {

class PhoneControlServer {
 public:
  // One request line (without its line end) -> one answer line.
  using Handler = std::function<std::string(const std::string& request)>;
  static constexpr size_t kMaxLine = 256;
  static constexpr size_t kMaxClients = 8;

  PhoneControlServer() = default;
  ~PhoneControlServer() { stop(); }
  PhoneControlServer(const PhoneControlServer&) = delete;
  PhoneControlServer& operator=(const PhoneControlServer&) = delete;

  // Listens on path (a socket left by an earlier run is replaced) and serves requests on a
  // thread of its own. false with the reason in *error.
  bool start(const std::string& path, Handler handler, std::string* error);
  // Closes every connection, removes the socket file and joins the thread. May be called
  // twice.
  void stop();

 private:
  void run();

  std::mutex mu_;  // guards thread_, listen_fd_ and path_ (start and stop)
  std::thread thread_;
  int listen_fd_ = -1;
  std::string path_;
  Handler handler_;
  platform::Event stop_event_{true};
};

// The standard path: <runtime dir>/phone-control.
std::string phone_control_path();

}  // namespace host
