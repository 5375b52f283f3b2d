// The phone send path: frames queued for the phone and the link send worker that sends
// them through the front end's send call, in chunks, only while the link is connected.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "host/assistant/assistant_ports.h"
#include "host/assistant/frame_queue.h"

namespace host {

// The front end's send call: sends up to kPhoneChunkBytes bytes, 0 on success.
using PhoneSendFn = std::function<int(const void* data, int length)>;

constexpr size_t kPhoneChunkBytes = 16384;
constexpr int kPhoneSendMisses = 3;  // failed sends that end a frame

class PhoneSender {
 public:
  PhoneSender(HmiBridgePort& hmi, PhoneSendFn send) : hmi_(hmi), send_(std::move(send)) {}
  ~PhoneSender() { stop(); }
  PhoneSender(const PhoneSender&) = delete;
  PhoneSender& operator=(const PhoneSender&) = delete;

  // Starts the link send worker.
  void start(size_t queue_bytes);
  // Wakes the worker (frames still queued are dropped) and joins it. May be called twice.
  void stop();
  // Queues a frame for the worker; false when it was dropped (queue full or stopped).
  bool push(std::string frame);
  // Sends bytes at once on the calling thread: chunks of kPhoneChunkBytes while the link
  // state is connected; the third failed call drops the rest. false when not all went.
  bool send_now(std::string_view bytes);

 private:
  void run();

  HmiBridgePort& hmi_;
  const PhoneSendFn send_;
  FrameQueue queue_{0};
  std::thread worker_;  // the link send worker; started by start(), joined by stop()
};

}  // namespace host
