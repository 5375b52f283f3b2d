// The phone's own reading and writing of link messages: 512-byte blocks that start with
// a 64-byte header, every number a 32-bit big-endian word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace phonesim::wire {

constexpr size_t kBlockLength = 512;
constexpr size_t kHeaderLength = 64;
constexpr size_t kPatternOffset = 32;
constexpr size_t kControlBodyLength = 128;

// Header offsets.
constexpr size_t kOffType = 4;
constexpr size_t kOffTotal = 8;
constexpr size_t kOffBlockLength = 12;
constexpr size_t kOffHeaderLength = 16;
constexpr size_t kOffSize1 = 20;
constexpr size_t kOffSize2 = 24;
constexpr size_t kOffSubtype = 28;
// Body offsets.
constexpr size_t kOffWord64 = 64;
constexpr size_t kOffWord68 = 68;
constexpr size_t kOffCommand = 68;
constexpr size_t kOffValue = 72;
constexpr size_t kOffCaptureMode = 80;
constexpr size_t kOffAnswer = 192;

enum MessageType : uint32_t {
  kTypeControl = 0,
  kTypeVideo = 1,
  kTypeTouch = 2,
  kTypeAppData = 3,
  kTypeUpgrade = 5,
  kTypeCaptureVideo = 6,
  kTypeAppName = 7,
  kTypeCaptureTouch = 9,
};

enum ControlSubtype : uint32_t { kSubtypeHeadUnitRequest = 1, kSubtypePhoneRequest = 2 };
enum AppDataSubtype : uint32_t { kSubtypeData = 1, kSubtypeProcessResult = 2 };

// Control commands (word 68). Requests of the head unit carry subtype 1 and are answered
// with subtype 1; the app's own requests carry subtype 2.
enum Command : uint32_t {
  kCmdAppStatus = 1,
  kCmdBluetoothAddress = 2,
  kCmdVersion = 3,
  kCmdLockScreen = 4,
  kCmdLandMode = 5,
  kCmdResetCapture = 6,
  kCmdDriveMode = 7,
  kCmdHeartbeat = 10,
  kCmdHeadUnitExit = 11,
  kCmdPlayStatus = 12,
  kCmdLinkUpgrade = 13,
  kCmdStartApp = 14,
  kCmdSourceSwitch = 15,
  kCmdScreenCaptureSupport = 16,
  kCmdAdbCopy = 18,
};
constexpr uint32_t kFirstCommand = 1, kLastCommand = 18;

// Capture mode of the app status: the app captures its own screen (touches come as HID
// reports); any other mode has the head unit start a capture server on the phone.
constexpr uint32_t kCaptureByApp = 2;

// Link-upgrade request value that asks the head unit to start mirroring.
constexpr uint32_t kUpgradeStartMirroring = 5;

using Block = std::array<uint8_t, kBlockLength>;

uint16_t get_be16(std::span<const uint8_t> bytes, size_t offset);

uint32_t get_be32(std::span<const uint8_t> bytes, size_t offset);
void put_be32(std::span<uint8_t> bytes, size_t offset, uint32_t value);

// Rounds n up to a whole number of blocks.
constexpr uint64_t padded_length(uint64_t n) {
  return (n + kBlockLength - 1) / kBlockLength * kBlockLength;
}

struct Header {
  uint32_t type = 0;
  uint32_t total_length = 0;
  uint32_t block_length = 0;
  uint32_t header_length = 0;
  uint32_t size1 = 0;
  uint32_t size2 = 0;
  uint32_t subtype = 0;
};

// A zeroed block with tag, the header words and the check pattern.
Block make_header(const Header& header);
// A control block (type 0, total 512, size words 128 and 128).
Block make_control(uint32_t subtype, uint32_t command);

bool has_tag(std::span<const uint8_t> block);
bool has_pattern(std::span<const uint8_t> block);
Header parse_header(std::span<const uint8_t> block);

// Messages as the phone sends them. A data message is its header block followed by the
// payload, sent without copying the two together.
Block app_status_message(uint32_t value, uint32_t capture_mode);
Block answer_message(uint32_t command, uint32_t value);
// Type 3 subtype 1: word 64 = payload length; the payload is padded with zeros to whole
// blocks (app_data_padding bytes).
Block app_data_header(size_t payload_size);
constexpr size_t app_data_padding(size_t payload_size) {
  return padded_length(payload_size) - payload_size;
}
// Type 5: word 64 = payload length, total counts the padded length, payload not padded.
Block upgrade_data_header(size_t payload_size);

// A request of the app (subtype 2) with its value at 72: lock screen, link upgrade, ...
Block app_request_message(uint32_t command, uint32_t value);

// The app's answer to the head unit's adb-copy request.
constexpr size_t kOffCopyFlag = 192;
constexpr size_t kOffBusyboxFlag = 196;
constexpr size_t kOffDexFlag = 200;
constexpr size_t kOffCopyPathLength = 204;
constexpr size_t kOffCopyPath = 208;
constexpr size_t kMaxCopyPath = 255;
struct AdbCopyAnswer {
  uint32_t copy_flag = 0, busybox_flag = 1, dex_flag = 0;
  std::string path;  // cut to kMaxCopyPath bytes, zero-terminated in the block
};
Block adb_copy_answer(const AdbCopyAnswer& answer);

// Video messages (type 1, or 6 for capture video): the header block, then the RGB565
// payload (total length - 512 bytes, not padded).
constexpr size_t kOffScreenWidth = 100;
constexpr size_t kOffScreenHeight = 104;
constexpr size_t kOffFrameWidth = 116;
constexpr size_t kOffFrameHeight = 120;
constexpr size_t kOffFormat = 124;
constexpr size_t kOffOrientation = 136;
constexpr size_t kOffDirection = 140;
struct VideoHeader {
  uint32_t type = kTypeVideo;
  uint32_t screen_width = 0, screen_height = 0;
  uint32_t frame_width = 0, frame_height = 0;
  uint32_t format = 0;
  uint32_t orientation = 0;  // 0, 90, 180, 270
  uint32_t direction = 0;    // 0 portrait, 1 landscape
  uint64_t payload_length = 0;
};
Block video_header(const VideoHeader& video);

// Touch and key event messages of the head unit (types 2 and 9): a 16-bit count at 64,
// count records of five 16-bit words, then the screen width and height as 32-bit words.
// All big-endian.
constexpr size_t kOffEventCount = 64;
constexpr size_t kEventRecordLength = 10;
enum EventType : uint16_t {
  kEventHome = 3,
  kEventBack = 4,
  kEventMenu = 5,
  kEventTouchDown = 0x8000,
  kEventTouchMove = 0x8001,
  kEventTouchUp = 0x8002,
};
// Most records that leave room for the two screen words in one block.
constexpr size_t kMaxEventRecords = (kBlockLength - kOffEventCount - 2 - 8) / kEventRecordLength;
struct EventRecord {
  uint16_t type = 0;
  uint16_t value1 = 0, value2 = 0, value3 = 0, value4 = 0;
  bool operator==(const EventRecord&) const = default;
};
struct EventMessage {
  uint32_t type = 0;         // 2 or 9
  uint32_t body_length = 0;  // header word at 20 as sent
  std::vector<EventRecord> records;
  uint32_t screen_width = 0, screen_height = 0;
};
// Decodes a type-2 or type-9 block; nullopt when the count does not fit the block.
std::optional<EventMessage> parse_event_message(std::span<const uint8_t> block);

}  // namespace phonesim::wire
