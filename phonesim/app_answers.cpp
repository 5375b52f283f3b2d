#include "phonesim/app_answers.h"

#include <algorithm>
#include <string_view>

namespace phonesim {

namespace {

using wire::Block;

// Where an answer keeps its value, and what that value is when right and when wrong.
struct AnswerRow {
  uint32_t command;
  size_t offset;
  uint32_t (*right)(const Block& request, const PhoneConfig& config);
  uint32_t wrong;
};

uint32_t one(const Block&, const PhoneConfig&) { return 1; }

// The lock-screen answer carries the state at 72, like the request: the state asked for
// when it is one the phone knows (1..3), else the phone's own.
uint32_t lock_state(const Block& request, const PhoneConfig& config) {
  const uint32_t asked = wire::get_be32(request, wire::kOffValue);
  return asked >= 1 && asked <= 3 ? asked : config.lock_state;
}

constexpr AnswerRow kRows[] = {
    {wire::kCmdBluetoothAddress, wire::kOffAnswer, one, 0},
    {wire::kCmdVersion, wire::kOffAnswer, one, 0},
    {wire::kCmdLockScreen, wire::kOffValue, lock_state, 0},
    {wire::kCmdLandMode, wire::kOffAnswer,
     [](const Block&, const PhoneConfig& c) { return c.land_mode_answer; }, 3},
    {wire::kCmdResetCapture, wire::kOffAnswer, one, 0},
    {wire::kCmdDriveMode, wire::kOffAnswer, one, 0},
    {wire::kCmdHeartbeat, wire::kOffAnswer, one, 0},
    {wire::kCmdSourceSwitch, wire::kOffAnswer,
     [](const Block&, const PhoneConfig& c) { return c.source_switch_answer; }, 2},
    {wire::kCmdScreenCaptureSupport, wire::kOffAnswer,
     [](const Block&, const PhoneConfig& c) { return c.screen_capture_support; }, 3},
    {wire::kCmdAdbCopy, wire::kOffCopyFlag,
     [](const Block&, const PhoneConfig& c) { return c.adb_copy.copy_flag; }, 2},
};

void put_text(Block& block, size_t offset, std::string_view text, size_t room) {
  std::copy_n(text.begin(), std::min(text.size(), room - 1), block.begin() + offset);
}

// The answer's body besides its value: texts the head unit does not read but a phone sends.
Block answer_body(uint32_t command, const PhoneConfig& config) {
  Block block = command == wire::kCmdAdbCopy
                    ? wire::adb_copy_answer(config.adb_copy)
                    : wire::make_control(wire::kSubtypeHeadUnitRequest, command);
  constexpr size_t kTextRoom = wire::kOffAnswer - wire::kOffValue;
  if (command == wire::kCmdVersion) put_text(block, wire::kOffValue, config.app_version, kTextRoom);
  if (command == wire::kCmdBluetoothAddress) {
    put_text(block, wire::kOffValue, config.bluetooth_address, kTextRoom);
  }
  return block;
}

}  // namespace

std::optional<Block> answer_for(const Block& request, Answer how, const PhoneConfig& config) {
  const uint32_t command = wire::get_be32(request, wire::kOffCommand);
  if (how == Answer::kNone) return std::nullopt;
  if (how == Answer::kWrongCommand) return wire::answer_message(config.wrong_command, 1);
  const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                [&](const AnswerRow& r) { return r.command == command; });
  if (row == std::end(kRows)) {
    // A request the app does not answer; a wrong app answers it anyway.
    if (how != Answer::kWrongValue) return std::nullopt;
    return wire::make_control(wire::kSubtypeHeadUnitRequest, command);
  }
  Block block = answer_body(command, config);
  wire::put_be32(block, row->offset,
                 how == Answer::kWrongValue ? row->wrong : row->right(request, config));
  return block;
}

}  // namespace phonesim
