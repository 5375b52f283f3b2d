/*
 * Answers and records the assistant frames found in app-data payloads. A payload goes through the
 * stream, which hands back the frames it completes; their answers are worked out first, then the
 * frames move into the shared record, and the answers are sent last. The core's mutex guards the
 * silent flag and the record and is released before sending.
 */
#include "phonesim/assistant_side.h"

#include "phonesim/assistant_typed.h"

namespace phonesim {

namespace {
constexpr std::string_view kQivMain = "QIVMAIN";
constexpr std::string_view kTovera = "TOVERA_ASSISTANT";
constexpr std::string_view kMarlo = "MARLO_ASSISTANT";
}  // namespace

std::optional<std::string> assistant_answer(const assistant::Frame& frame,
                                            const PhoneConfig& config) {
  if (frame.module == kQivMain) {
    if (frame.command == "BTADDRESS") {
      return assistant::encode_frame(kQivMain, config.bluetooth_address);
    }
    if (frame.command == "CARBTADDRESS") {
      const std::optional<std::string> car =
          frame.fields.size() == 1 ? assistant::read_typed_string(frame.fields[0]) : std::nullopt;
      return assistant::encode_frame(
          kQivMain, car && *car == config.car_bluetooth_address ? "COMPARE_OK" : "COMPARE_ERROR");
    }
    return std::nullopt;
  }
  if (frame.module == kTovera || frame.module == kMarlo) return std::nullopt;
  return frame.bytes;
}

AssistantSide::Taken AssistantSide::take(std::span<const uint8_t> payload) {
  // Only a payload that arrives with no frame pending must begin like one: the rest of a split
  // frame can start with any bytes.
  if (stream_.idle() && !assistant::starts_frame(payload)) return Taken::kNotFrames;
  std::vector<assistant::Frame> frames = stream_.feed(payload);
  bool answering = core_.config.assistant_answers;  // the config never changes
  {
    std::lock_guard lock(core_.mu);
    answering = answering && !core_.silent;
  }
  std::vector<std::string> answers;
  for (const assistant::Frame& frame : frames) {
    if (!answering) break;
    // This has to come before the frames are moved into the record, since it reads their module,
    // command and fields.
    if (std::optional<std::string> answer = assistant_answer(frame, core_.config)) {
      answers.push_back(std::move(*answer));
    }
  }
  {
    std::lock_guard lock(core_.mu);
    for (assistant::Frame& frame : frames) {
      push_bounded(core_.assistant_frames, std::move(frame), kMaxAssistantRecords);
    }
    core_.assistant_dropped = stream_.dropped();
    core_.cv.notify_all();
  }
  for (const std::string& answer : answers) {
    if (!send_(answer)) return Taken::kLinkGone;
  }
  return Taken::kTaken;
}

}  // namespace phonesim
