// The companion app on the simulated phone: announces its start with the app status
// message, then reads the link messages of the head unit, records them, answers its
// requests as configured, answers the assistant frames in app data (AssistantSide) and
// echoes other app data, decodes touch and key event messages and sends video once the
// head unit asks for mirroring (VideoSender).
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <thread>

#include "phonesim/app_link.h"
#include "phonesim/assistant_side.h"
#include "phonesim/phone_core.h"
#include "phonesim/video_sender.h"

namespace phonesim {

// Largest app-data payload the app accepts in one message.
constexpr uint32_t kMaxAppPayload = 16u << 20;

class CompanionApp {
 public:
  // session: the core session the app belongs to; it reports itself running only then.
  CompanionApp(std::shared_ptr<PhoneCore> core, std::shared_ptr<AppLink> link, uint64_t session);
  ~CompanionApp();  // stop()
  CompanionApp(const CompanionApp&) = delete;
  CompanionApp& operator=(const CompanionApp&) = delete;

  void start();
  // Stops and joins the reader. A read wakes at once when the device has left the bus,
  // otherwise within one poll period.
  void stop();

 private:
  void run();
  // Fills the buffer from the OUT endpoint: kSuccess, kErrorInterrupted when stopped,
  // kErrorOverflow when a packet did not fit the room left (it is lost),
  // or the bus error.
  int read_exact(std::span<uint8_t> buffer);
  // Handles one header block; returns false when the link is gone.
  bool handle(const wire::Block& block);
  bool handle_app_data(const wire::Block& block);
  bool handle_control(const wire::Block& block);
  void handle_event_message(const wire::Block& block);
  // Sends a control message of the app unless it is silent; false when the link is gone
  // or the head unit did not take the message in time.
  bool send_control(const wire::Block& block);
  void count_rejected();

  const std::shared_ptr<PhoneCore> core_;
  const std::shared_ptr<AppLink> link_;
  const uint64_t session_;
  std::atomic<bool> stop_{false};
  std::thread reader_;  // owned by start()/stop()
  VideoSender video_;
  AssistantSide assistant_;           // used by the reader only
  bool mirroring_requested_ = false;  // used by the reader only
};

}  // namespace phonesim
