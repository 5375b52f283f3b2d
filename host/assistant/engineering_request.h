// The engineering request: while engineering mode is on, a client's frame
// ("MARLO_ASSISTANT", "EngineerModeShowWin") shows the assistant window and, after a delay
// on a thread of its own, reports the window linked in and runs a follow-up (the relay sends
// the navigation package to the phone).
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "host/assistant/assistant_ports.h"
#include "host/assistant/thread_set.h"
#include "platform/platform.h"

namespace host {

class EngineeringRequests {
 public:
  EngineeringRequests(HmiBridgePort& hmi, std::function<void()> after_delay)
      : hmi_(hmi), after_delay_(std::move(after_delay)) {}
  ~EngineeringRequests() { stop(); }
  EngineeringRequests(const EngineeringRequests&) = delete;
  EngineeringRequests& operator=(const EngineeringRequests&) = delete;

  void start(int delay_ms);
  // Wakes the delays (their follow-ups do not run) and joins the threads. May be called
  // twice.
  void stop();
  // Looks at a whole frame from a framed client; true when it was the request.
  bool check(std::string_view frame);

 private:
  HmiBridgePort& hmi_;
  const std::function<void()> after_delay_;
  std::atomic<int> delay_ms_{5000};
  platform::Event stop_event_{true};  // manual reset: ends every delay
  ThreadSet threads_;                 // one per request; joined by stop()
};

}  // namespace host
