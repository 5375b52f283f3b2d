// The assistant relay: frames between the phone's assistant app (through the front end's
// application-data channel), the local clients on the TCP socket server, and the host.
//
// Threads, and who owns each (all are started and joined by AssistantRelay):
//   link send worker     PhoneSender: takes frames off the phone send queue and sends them
//                        through the injected send call. init() starts it, stop() joins it.
//   link receive worker  PhoneReceiver: waits for the data event, takes whole frames out of
//                        the phone receive buffer and puts them on the dispatch queue.
//                        init() starts it, stop() joins it.
//   dispatcher           Dispatcher: takes the dispatch queue; consumes the phone's frames
//                        for the host, sends the rest to the client of the module's name.
//                        start() starts it, stop() joins it.
//   accept thread        SocketServer: accepts clients (refusing those beyond the maximum)
//                        and starts a receive thread for each. start()/stop().
//   client threads       SocketServer's ThreadSet: one per client (naming, then framed or
//                        raw mode; it also sends the client's backlog). Each ends with its
//                        client; stop() shuts every socket down and joins them.
//   engineering threads  EngineeringRequests' ThreadSet: one per request, waiting the delay
//                        on the stop event; stop() wakes and joins them.
// The front end's threads call on_phone_data(); any thread may call the port's functions.
//
// Locks (none is held while sending to the phone or calling the HMI bridge):
//   FrameQueue::mutex_ (phone send queue)  the frames for the phone and their byte count.
//   FrameQueue::mutex_ (dispatch queue)    the frames for the dispatcher and their count.
//   PhoneReceiver::mutex_    the phone receive buffer, and the data event's set and reset.
//   ClientRegistry::mutex_   the names and the live connections.
//   ClientConnection::out_mutex_  one client's backlog and each (non-blocking) send to it.
//   ThreadSet::mutex_        a set's threads.
//   lifecycle_mutex_         init/start/stop of the whole.
// Waits and what wakes them: the queues' pops (stop()), the data event and the pauses (the
// receiver's stop event), the accept and client polls (the server's stop event, the
// client's wake event, shutdown of the socket), the engineering delays (their stop event).
#pragma once

#include <cjson/cJSON.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/assistant/assistant_ports.h"
#include "host/assistant/assistant_settings.h"
#include "host/assistant/client_registry.h"
#include "host/assistant/dispatcher.h"
#include "host/assistant/engineering_request.h"
#include "host/assistant/frame_queue.h"
#include "host/assistant/phone_receiver.h"
#include "host/assistant/phone_sender.h"
#include "host/assistant/socket_server.h"

namespace host {

class AssistantRelay : public AssistantRelayPort {
 public:
  // send: the front end's send call (KS_send_data); notify: its mirror-status notification
  // (KS_notify_mirror_status). The HMI bridge's port is used once started.
  AssistantRelay(HmiBridgePort& hmi, PhoneSendFn send, MirrorStatusFn notify);
  ~AssistantRelay() override;
  AssistantRelay(const AssistantRelay&) = delete;
  AssistantRelay& operator=(const AssistantRelay&) = delete;

  // The link bridge's part: the link send and receive workers (before the front end is
  // initialised, so that the phone's data has a reader).
  void init(const AssistantSettings& settings);
  // The dispatcher and the socket server (init() first when it was not called): 0, or 3
  // (socket), 4 (bind, for example a port already taken) or 5 (listen), logged in one line.
  int start(const AssistantSettings& settings);
  // Wakes every wait and joins every thread. May be called twice. A stopped relay is not
  // started again (start() then returns 3); make a new one.
  void stop();
  // The server's port (the one taken when the setting is 0).
  int port() const { return server_.port(); }

  // The front end's allocate callback: memory that free() releases (1 byte for 0).
  static void* allocate_phone_data(int length);
  // The front end's data callback: appends the bytes to the phone receive buffer and frees
  // data.
  void on_phone_data(void* data, int length);

  // AssistantRelayPort.
  void send_to_client(std::string_view module, std::string_view command) override;
  void send_to_phone(std::string_view module, std::string_view command,
                     std::vector<cJSON*> values) override;
  void reset_phone_data_event() override;

  // What tests look at.
  size_t phone_buffer_bytes() const { return receiver_.buffered(); }
  size_t client_count() const { return registry_.size(); }
  bool client_registered(std::string_view name) const { return registry_.find(name) != nullptr; }

 private:
  void on_client_named(const std::string& name);
  void on_client_frame(std::string frame);

  HmiBridgePort& hmi_;
  AssistantSettings settings_;  // guarded by lifecycle_mutex_; copied to the parts at start
  std::mutex lifecycle_mutex_;  // settings_, initialised_, started_, stopped_
  bool initialised_ = false;
  bool started_ = false;
  bool stopped_ = false;
  // Written by init() before any client thread runs; read by the engineering threads.
  std::string navigation_package_;
  ClientRegistry registry_;
  FrameQueue dispatch_queue_{16 * 1024 * 1024};
  PhoneSender sender_;
  PhoneReceiver receiver_;
  Dispatcher dispatcher_;
  EngineeringRequests engineering_;
  SocketServer server_;
};

}  // namespace host
