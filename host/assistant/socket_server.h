// The local socket server: the listening socket, the accept thread, and one receive
// thread per client (naming, then framed or raw mode).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "host/assistant/assistant_settings.h"
#include "host/assistant/client_registry.h"
#include "host/assistant/thread_set.h"
#include "platform/platform.h"

namespace host {

// The client name that switches its connection to raw mode.
constexpr std::string_view kRawClientName = "android_navi_mx";

// Codes of the server's start (the host service start's codes).
enum : int {
  kServerStarted = 0,
  kServerSocketFailed = 3,
  kServerBindFailed = 4,
  kServerListenFailed = 5
};

// What the server hands to its owner, on the client's receive thread.
struct ClientHandlers {
  // A client registered under a name (it is in the registry already).
  std::function<void(const ClientPtr& client, const std::string& name)> named;
  // A whole frame from a framed client (its lengths checked).
  std::function<void(std::string frame)> frame;
  // Bytes from the raw-mode client, for the phone as they are.
  std::function<void(std::string_view bytes)> raw;
};

class SocketServer {
 public:
  SocketServer(ClientRegistry& registry, ClientHandlers handlers)
      : registry_(registry), handlers_(std::move(handlers)) {}
  ~SocketServer() { stop(); }
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Socket, bind, listen with a backlog of 10, and the accept thread: kServerStarted or the
  // code of the step that failed (logged in one line).
  int start(const AssistantSettings& settings);
  // Closes the listening socket, ends every client and joins every thread. May be called
  // twice.
  void stop();
  // The port listened on (the one taken when the setting is 0); 0 when not listening.
  int port() const { return port_; }

 private:
  void accept_loop();
  void serve(const ClientPtr& client);
  // The first read: the client's name; false when the client ends first.
  bool read_name(const ClientPtr& client, std::string* name, std::string* rest);
  // Reads from the client until it ends or the server stops.
  void receive(const ClientPtr& client, const std::string& name, bool raw, std::string rest);

  ClientRegistry& registry_;
  const ClientHandlers handlers_;
  AssistantSettings settings_;  // written by start() before the threads run
  int listen_fd_ = -1;          // accept thread's; closed by stop() after joining it
  std::atomic<int> port_{0};
  platform::Event stop_event_{true};  // manual reset: every wait of the server ends
  std::thread accept_thread_;         // started by start(), joined by stop()
  ThreadSet clients_;                 // one receive thread per client; joined by stop()
};

}  // namespace host
