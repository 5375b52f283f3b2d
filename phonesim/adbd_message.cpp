/*
 * Turns message fields into a little-endian header and turns a byte stream back into messages.
 * MessageParser accepts pieces of any size, filling the header first and then the payload whose
 * length the header gives. After feed reports a message, the caller must take it before more bytes
 * are consumed; an error is final for that parser.
 */
#include "phonesim/adbd_message.h"

#include <algorithm>
#include <cstdio>

namespace phonesim::adbd {

// No bounds check: the caller must supply four bytes from offset on. The casts keep the top byte
// from being shifted into an int's sign bit.
uint32_t get_le32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
void put_le32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t payload_sum(std::span<const uint8_t> payload) {
  uint32_t sum = 0;
  for (uint8_t b : payload) sum += b;
  return sum;
}

std::array<uint8_t, kHeaderSize> encode_header(uint32_t command, uint32_t arg0, uint32_t arg1,
                                               std::span<const uint8_t> payload) {
  std::array<uint8_t, kHeaderSize> h{};
  put_le32(h, 0, command);
  put_le32(h, 4, arg0);
  put_le32(h, 8, arg1);
  put_le32(h, 12, static_cast<uint32_t>(payload.size()));
  put_le32(h, 16, payload_sum(payload));
  // The command with all bits flipped, which feed compares to detect a stream that is out of step.
  put_le32(h, 20, command ^ 0xFFFFFFFFu);
  return h;
}

std::string command_name(uint32_t command) {
  switch (command) {
    case kCommandCnxn:
    case kCommandAuth:
    case kCommandOpen:
    case kCommandOkay:
    case kCommandWrte:
    case kCommandClse:
    case kCommandSync: {
      std::string name(4, ' ');
      // The lowest byte is the first letter, matching the order on the wire.
      for (int i = 0; i < 4; ++i) name[i] = static_cast<char>(command >> (8 * i));
      return name;
    }
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08X", command);
      return text;
    }
  }
}

// The stored text is also the error flag that feed tests, so it must not be empty.
MessageParser::Result MessageParser::fail(std::string text, size_t consumed) {
  error_ = std::move(text);
  return {Status::kError, consumed};
}

MessageParser::Result MessageParser::feed(std::span<const uint8_t> bytes) {
  if (!error_.empty()) return {Status::kError, 0};
  if (complete_) return {Status::kMessage, 0};
  size_t used = 0;
  if (!have_header_) {
    const size_t n = std::min(bytes.size(), kHeaderSize - header_have_);
    std::copy_n(bytes.begin(), n, header_.begin() + header_have_);
    header_have_ += n;
    used += n;
    if (header_have_ < kHeaderSize) return {Status::kNeedMore, used};
    const uint32_t command = get_le32(header_, 0);
    if (get_le32(header_, 20) != (command ^ 0xFFFFFFFFu)) return fail("bad magic", used);
    const uint32_t length = get_le32(header_, 12);
    // Checked before the resize below, so a length above the limit allocates nothing.
    if (length > max_payload_) {
      return fail("payload of " + std::to_string(length) + " bytes above the limit of " +
                      std::to_string(max_payload_),
                  used);
    }
    message_ = Message{command, get_le32(header_, 4), get_le32(header_, 8), {}};
    // From here the payload's size is the target length, for both feed and needed.
    message_.payload.resize(length);
    expected_sum_ = get_le32(header_, 16);
    payload_have_ = 0;
    have_header_ = true;
  }
  // With an empty payload n is 0 and the message completes at once. Bytes beyond the payload stay
  // unconsumed; the returned count tells the caller where the next message starts.
  const size_t n = std::min(bytes.size() - used, message_.payload.size() - payload_have_);
  std::copy_n(bytes.begin() + used, n, message_.payload.begin() + payload_have_);
  payload_have_ += n;
  used += n;
  if (payload_have_ < message_.payload.size()) return {Status::kNeedMore, used};
  // A host that no longer sums its payloads sends 0; any other sum must be right.
  if (expected_sum_ != 0 && payload_sum(message_.payload) != expected_sum_) {
    return fail(command_name(message_.command) + " payload sum mismatch", used);
  }
  complete_ = true;
  return {Status::kMessage, used};
}

// Resets the counters for the next header but leaves error_ alone.
Message MessageParser::take() {
  complete_ = false;
  have_header_ = false;
  header_have_ = 0;
  payload_have_ = 0;
  return std::move(message_);
}

// Counts only to the end of the current header or payload, and is 0 while a finished message waits
// for take.
size_t MessageParser::needed() const {
  if (!have_header_) return kHeaderSize - header_have_;
  return message_.payload.size() - payload_have_;
}

}  // namespace phonesim::adbd
