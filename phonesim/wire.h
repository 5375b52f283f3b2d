// The phone's own reading and writing of link messages: 512-byte blocks that start with
// a 64-byte header, every number a 32-bit big-endian word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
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

enum Command : uint32_t { kCmdAppStatus = 1, kCmdVersion = 3, kCmdHeartbeat = 10 };

using Block = std::array<uint8_t, kBlockLength>;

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

}  // namespace phonesim::wire
