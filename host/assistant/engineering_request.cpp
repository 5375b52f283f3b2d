// The engineering request.
#include "host/assistant/engineering_request.h"

#include "host/assistant/assistant_frame.h"
#include "host/assistant/assistant_log.h"

namespace host {

// Turns a matching client frame into an immediate window display plus a delayed follow-up on its
// own thread, which stop() can cut short. start() must reopen the thread set and reset the event
// after a stop.
void EngineeringRequests::start(int delay_ms) {
  delay_ms_ = delay_ms;
  stop_event_.reset();
  threads_.open();
}

void EngineeringRequests::stop() {
  stop_event_.set();
  threads_.close_and_join();
}

bool EngineeringRequests::check(std::string_view frame) {
  if (!hmi_.engineering_mode()) return false;
  FrameView view;
  if (!parse_frame(frame, false, &view) || view.module != "MARLO_ASSISTANT" ||
      view.command != "EngineerModeShowWin") {
    return false;
  }
  ASSISTANT_INFO("engineering request: assistant window shown\n");
  hmi_.show_assistant_window();
  const int delay = delay_ms_;
  threads_.start([this, delay] {
    // A set event means stopping, so neither the window status nor the follow-up runs.
    if (stop_event_.wait(delay)) return;
    hmi_.set_window_status(kWindowLinkIn);
    if (after_delay_) after_delay_();
  });
  return true;
}

}  // namespace host
