// The phone receive path: the receive buffer that the front end's data callback fills, and
// the link receive worker that takes whole frames out of it for the dispatch queue.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "host/assistant/assistant_ports.h"
#include "host/assistant/assistant_settings.h"
#include "host/assistant/frame_queue.h"
#include "platform/platform.h"

namespace host {

class PhoneReceiver {
 public:
  PhoneReceiver(HmiBridgePort& hmi, FrameQueue& dispatch) : hmi_(hmi), dispatch_(dispatch) {}
  ~PhoneReceiver() { stop(); }
  PhoneReceiver(const PhoneReceiver&) = delete;
  PhoneReceiver& operator=(const PhoneReceiver&) = delete;

  // Starts the link receive worker with these timings and bounds.
  void start(const AssistantSettings& settings);
  // Wakes the worker (also inside its waits) and joins it. May be called twice.
  void stop();

  // The data callback: appends the bytes and sets the data event. Bytes that would take
  // the buffer past its limit are dropped (logged).
  void append(const void* data, size_t length);
  // Link state 4: the data event is reset (the bytes stay).
  void reset_data_event();
  size_t buffered() const;

 private:
  enum ReadResult { kFrame = 0, kBadHeader = 1, kNothing = 2 };
  void run();
  ReadResult read_frame(std::string* frame);
  // Moves up to wanted bytes from the front of the buffer to the end of out; the count.
  size_t take(size_t wanted, std::string* out);
  void clear_buffer();

  HmiBridgePort& hmi_;
  FrameQueue& dispatch_;
  AssistantSettings settings_;
  // buffer_, overflow_logged_, settings_ (written by start(), read by append()), and the
  // data event's set and reset.
  mutable std::mutex mutex_;
  std::string buffer_;
  bool overflow_logged_ = false;
  platform::Event data_event_{true};  // manual reset: set while the buffer may hold data
  platform::Event stop_event_{true};  // manual reset: set by stop()
  std::thread worker_;  // the link receive worker; started by start(), joined by stop()
};

}  // namespace host
