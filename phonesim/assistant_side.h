// The companion app's assistant side: assistant frames that the head unit sends in app
// data, joined across messages, answered and recorded.
//   ("QIVMAIN", "BTADDRESS")      -> ("QIVMAIN", <the phone's Bluetooth address>)
//   ("QIVMAIN", "CARBTADDRESS")   -> ("QIVMAIN", "COMPARE_OK") when its one typed string
//                                    equals the configured car address, else "COMPARE_ERROR"
//   other "QIVMAIN", "TOVERA_ASSISTANT" and "MARLO_ASSISTANT" frames (HUINFO, LINK_SUCCESS,
//                                    ASSISTANT-08, ...): recorded only
//   any other module              -> the frame sent back unchanged (a local client of the
//                                    head unit can test the whole relay through the phone)
// Every frame is recorded. App data that does not start a frame is not the assistant
// side's: the app echoes it as before.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "phonesim/assistant_frame.h"
#include "phonesim/phone.h"
#include "phonesim/phone_core.h"

namespace phonesim {

// The frame the app answers `frame` with, or nullopt when it sends none.
std::optional<std::string> assistant_answer(const assistant::Frame& frame,
                                            const PhoneConfig& config);

class AssistantSide {
 public:
  // Sends one frame as an app-data message; false when the link is gone.
  using Send = std::function<bool(std::string_view frame)>;
  AssistantSide(PhoneCore& core, Send send) : core_(core), send_(std::move(send)) {}

  enum class Taken {
    kNotFrames,  // not assistant data: the payload is left to the caller
    kTaken,      // joined into frames, answered and recorded
    kLinkGone,   // taken, but an answer found the link gone
  };
  // One app-data payload. Called by the app's reader only.
  Taken take(std::span<const uint8_t> payload);

 private:
  PhoneCore& core_;
  const Send send_;
  assistant::FrameStream stream_;  // used by the reader only
};

}  // namespace phonesim
