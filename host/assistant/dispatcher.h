// The dispatcher: takes frames off the dispatch queue; the host consumes the phone's frames
// for "QIVMAIN" and "TOVERA_ASSISTANT", every other frame goes to the local client
// registered under its module name (or is dropped when there is none).
#pragma once

#include <functional>
#include <thread>

#include "host/assistant/assistant_frame.h"
#include "host/assistant/assistant_ports.h"
#include "host/assistant/client_registry.h"
#include "host/assistant/frame_queue.h"

namespace host {

// The front end's mirror-status notification: 1 the app in front on the phone is allowed
// while driving, 0 it is not.
using MirrorStatusFn = std::function<int(int value)>;

class Dispatcher {
 public:
  Dispatcher(HmiBridgePort& hmi, MirrorStatusFn notify, ClientRegistry& registry, FrameQueue& queue)
      : hmi_(hmi), notify_(std::move(notify)), registry_(registry), queue_(queue) {}
  ~Dispatcher() { stop(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void start();
  // Stops the queue (waking the dispatcher) and joins it. May be called twice.
  void stop();
  // Acts on one frame (the dispatcher's step, on the calling thread).
  void handle(const QueuedFrame& item);

 private:
  void consume_phone_frame(const FrameView& frame);

  HmiBridgePort& hmi_;
  const MirrorStatusFn notify_;
  ClientRegistry& registry_;
  FrameQueue& queue_;
  std::thread thread_;  // the dispatcher; started by start(), joined by stop()
};

}  // namespace host
