/*
 * Builds and reads the blocks of the link protocol in memory; sending and receiving them is left
 * to the caller. Outgoing messages all start in make_header(), which lays down the tag, the header
 * words and the check pattern; the message builders then write their body words over the zeroed
 * rest of the block. Incoming blocks go the other way: has_tag() and has_pattern() test the
 * framing, and parse_header() and parse_event_message() pull out the fields without repeating
 * those tests. Every word passes through the bounds-checked big-endian helpers, and no state is
 * kept between calls.
 */
#include "phonesim/wire.h"

#include <algorithm>

namespace phonesim::wire {

namespace {
constexpr std::array<uint8_t, 4> kTag = {'!', 'B', 'I', 'N'};
}

// Returns 0 when the word does not fit, which a caller cannot tell from a stored zero, so lengths
// that matter are checked beforehand. The offset is compared first because the unsigned
// subtraction would wrap for an offset past the end.
uint32_t get_be32(std::span<const uint8_t> bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
         (uint32_t{bytes[offset + 2]} << 8) | uint32_t{bytes[offset + 3]};
}

uint16_t get_be16(std::span<const uint8_t> bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 2) return 0;
  return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

// A word that does not fit is dropped whole; nothing is written in part.
void put_be32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return;
  bytes[offset] = static_cast<uint8_t>(value >> 24);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 16);
  bytes[offset + 2] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 3] = static_cast<uint8_t>(value);
}

Block make_header(const Header& header) {
  Block block{};
  std::copy(kTag.begin(), kTag.end(), block.begin());
  put_be32(block, kOffType, header.type);
  put_be32(block, kOffTotal, header.total_length);
  put_be32(block, kOffBlockLength, header.block_length);
  put_be32(block, kOffHeaderLength, header.header_length);
  put_be32(block, kOffSize1, header.size1);
  put_be32(block, kOffSize2, header.size2);
  put_be32(block, kOffSubtype, header.subtype);
  // Bytes 32 to 63 each hold their own index, 0x20 to 0x3f, which is what has_pattern() expects.
  for (size_t i = kPatternOffset; i < kHeaderLength; ++i) block[i] = static_cast<uint8_t>(i);
  return block;
}

Block make_control(uint32_t subtype, uint32_t command) {
  Block block = make_header({.type = kTypeControl,
                             .total_length = kBlockLength,
                             .block_length = kBlockLength,
                             .header_length = kHeaderLength,
                             .size1 = kControlBodyLength,
                             .size2 = kControlBodyLength,
                             .subtype = subtype});
  put_be32(block, kOffCommand, command);
  return block;
}

bool has_tag(std::span<const uint8_t> block) {
  return block.size() >= kTag.size() && std::equal(kTag.begin(), kTag.end(), block.begin());
}

bool has_pattern(std::span<const uint8_t> block) {
  if (block.size() < kHeaderLength) return false;
  for (size_t i = kPatternOffset; i < kHeaderLength; ++i) {
    if (block[i] != i) return false;
  }
  return true;
}

// Checks neither tag nor pattern, and words beyond a short block read as 0.
Header parse_header(std::span<const uint8_t> block) {
  return Header{.type = get_be32(block, kOffType),
                .total_length = get_be32(block, kOffTotal),
                .block_length = get_be32(block, kOffBlockLength),
                .header_length = get_be32(block, kOffHeaderLength),
                .size1 = get_be32(block, kOffSize1),
                .size2 = get_be32(block, kOffSize2),
                .subtype = get_be32(block, kOffSubtype)};
}

Block app_status_message(uint32_t value, uint32_t capture_mode) {
  Block block = make_control(kSubtypePhoneRequest, kCmdAppStatus);
  put_be32(block, kOffWord64, 0);
  put_be32(block, kOffValue, value);
  put_be32(block, kOffCaptureMode, capture_mode);
  return block;
}

// Carries the head unit's subtype, not the app's, and puts the value at 192, where the 64-byte
// header and 128-byte control body end.
Block answer_message(uint32_t command, uint32_t value) {
  Block block = make_control(kSubtypeHeadUnitRequest, command);
  put_be32(block, kOffAnswer, value);
  return block;
}

namespace {
Block data_header(uint32_t type, uint32_t subtype, size_t payload_size) {
  Block header = make_header(
      {.type = type,
       .total_length = static_cast<uint32_t>(kBlockLength + padded_length(payload_size)),
       .block_length = kBlockLength,
       .header_length = kHeaderLength,
       .subtype = subtype});
  put_be32(header, kOffWord64, static_cast<uint32_t>(payload_size));
  put_be32(header, kOffWord68, 0);
  return header;
}
}  // namespace

Block app_data_header(size_t payload_size) {
  return data_header(kTypeAppData, kSubtypeData, payload_size);
}

Block upgrade_data_header(size_t payload_size) {
  return data_header(kTypeUpgrade, 0, payload_size);
}

}  // namespace phonesim::wire

namespace phonesim::wire {

Block app_request_message(uint32_t command, uint32_t value) {
  Block block = make_control(kSubtypePhoneRequest, command);
  put_be32(block, kOffValue, value);
  return block;
}

Block adb_copy_answer(const AdbCopyAnswer& answer) {
  Block block = make_control(kSubtypeHeadUnitRequest, kCmdAdbCopy);
  put_be32(block, kOffCopyFlag, answer.copy_flag);
  put_be32(block, kOffBusyboxFlag, answer.busybox_flag);
  put_be32(block, kOffDexFlag, answer.dex_flag);
  // The cut keeps the path inside the block with room for its terminator: 255 bytes from 208 end
  // at 462, so byte 463 is still zero.
  const size_t length = std::min(answer.path.size(), kMaxCopyPath);
  put_be32(block, kOffCopyPathLength, static_cast<uint32_t>(length));
  std::copy_n(answer.path.begin(), length, block.begin() + kOffCopyPath);  // rest stays zero
  return block;
}

// Unlike data_header(), the total takes the payload unpadded: 768000 bytes of pixels give 768512.
// The size words and the subtype stay 0.
Block video_header(const VideoHeader& video) {
  Block block =
      make_header({.type = video.type,
                   .total_length = static_cast<uint32_t>(kBlockLength + video.payload_length),
                   .block_length = kBlockLength,
                   .header_length = kHeaderLength});
  put_be32(block, kOffScreenWidth, video.screen_width);
  put_be32(block, kOffScreenHeight, video.screen_height);
  put_be32(block, kOffFrameWidth, video.frame_width);
  put_be32(block, kOffFrameHeight, video.frame_height);
  put_be32(block, kOffFormat, video.format);
  put_be32(block, kOffOrientation, video.orientation);
  put_be32(block, kOffDirection, video.direction);
  return block;
}

// Does not check the message type, only copies it, so the caller picks out touch blocks first.
std::optional<EventMessage> parse_event_message(std::span<const uint8_t> block) {
  if (block.size() < kBlockLength) return std::nullopt;
  const size_t count = get_be16(block, kOffEventCount);
  // At most 43 records fit: they end at 66 + 430 = 496, leaving 496 to 503 for the screen words.
  // This bound keeps the reads below from running off the block and returning zeros as data.
  if (count > kMaxEventRecords) return std::nullopt;
  EventMessage message{.type = get_be32(block, kOffType),
                       .body_length = get_be32(block, kOffSize1)};
  size_t at = kOffEventCount + 2;
  for (size_t i = 0; i < count; ++i, at += kEventRecordLength) {
    message.records.push_back({get_be16(block, at), get_be16(block, at + 2),
                               get_be16(block, at + 4), get_be16(block, at + 6),
                               get_be16(block, at + 8)});
  }
  // The screen words have no fixed place; they follow the last record. With two records they sit
  // at 86 and 90, with none at 66 and 70.
  message.screen_width = get_be32(block, at);
  message.screen_height = get_be32(block, at + 4);
  return message;
}

}  // namespace phonesim::wire
