/*
 * Writes and reads text frames: a start marker, two more characters, the total length, a counted
 * module and command, a field count, counted fields and a checksum, with all numbers in hex
 * digits. encode_frame builds one frame and parse_frame judges the bytes at the front of a buffer.
 * FrameStream::feed gathers input that arrives in pieces and calls parse_frame until no whole
 * frame is left. Lengths are checked before the text they cover is read.
 */
#include "phonesim/assistant_frame.h"

#include <algorithm>
#include <cstdio>

namespace phonesim::assistant {

namespace {

constexpr std::string_view kStart = "A6A6";
// The checksum is four hex digits of text, not two raw bytes.
constexpr size_t kChecksumBytes = 4;

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number written in `digits` hex digits at `offset`; nullopt when a digit is not hex.
std::optional<uint32_t> read_hex(std::span<const uint8_t> bytes, size_t offset, size_t digits) {
  // The caller makes sure that all the digits lie inside `bytes`. Eight digits just fill the 32
  // bits; "1f" gives 1 * 16 + 15 = 31.
  uint32_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hex_digit(bytes[offset + i]);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return value;
}

void append_hex(std::string& out, uint32_t value, int digits) {
  // Room for eight digits and the terminator. The value must fit in `digits`, since only that many
  // leading characters are kept; 10 in two digits becomes "0a".
  char text[9];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  out.append(text, static_cast<size_t>(digits));
}

// Reads a length of `digits` hex digits and that many bytes of text at `*pos`, all before
// `end`; advances *pos. nullopt when either runs past `end`.
std::optional<std::string> read_counted(std::span<const uint8_t> bytes, size_t* pos, size_t end,
                                        size_t digits) {
  // *pos never passes `end`, so the subtraction cannot wrap. The length below is compared with the
  // room left in the same way, as adding a huge one to *pos could overflow.
  if (end - *pos < digits) return std::nullopt;
  const std::optional<uint32_t> length = read_hex(bytes, *pos, digits);
  *pos += digits;
  if (!length || end - *pos < *length) return std::nullopt;
  std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(*pos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(*pos + *length));
  *pos += *length;
  return text;
}

// Module, command and fields of a frame whose `total` bytes are all present.
bool read_body(std::span<const uint8_t> bytes, size_t total, Frame& frame) {
  const size_t end = total - kChecksumBytes;
  size_t pos = kPrefixBytes;
  std::optional<std::string> module = read_counted(bytes, &pos, end, 2);
  if (!module) return false;
  std::optional<std::string> command = read_counted(bytes, &pos, end, 2);
  if (!command || end - pos < 2) return false;
  const std::optional<uint32_t> count = read_hex(bytes, pos, 2);
  if (!count) return false;
  pos += 2;
  frame.module = std::move(*module);
  frame.command = std::move(*command);
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<std::string> field = read_counted(bytes, &pos, end, 8);
    if (!field) return false;
    frame.fields.push_back(std::move(*field));
  }
  if (pos != end) return false;  // the total counts exactly what the frame holds
  const std::optional<uint32_t> checksum = read_hex(bytes, end, kChecksumBytes);
  // A wrong checksum does not reject the frame; it only clears checksum_ok, which the receiver has
  // to look at. The sum covers everything before its own digits, the marker included.
  frame.checksum_ok = checksum && *checksum == crc16_xmodem(bytes.first(end));
  frame.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total));
  return true;
}

}  // namespace

// CRC with polynomial 0x1021, start value 0, highest bit first and no final inversion; the text
// "123456789" gives 0x31c3.
uint16_t crc16_xmodem(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (const uint8_t byte : bytes) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>(crc << 1 ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

uint16_t crc16_xmodem(std::string_view text) {
  return crc16_xmodem(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> encode_frame(std::string_view module, std::string_view command,
                                        std::span<const std::string> fields) {
  // These three sizes are written in two hex digits, so 255 is the most they can hold.
  if (module.size() > 0xff || command.size() > 0xff || fields.size() > 0xff) return std::nullopt;
  // Module "ab", command "c" and one field "xyz" add 2 + 1 + (8 + 3) = 14 bytes to the fixed part.
  size_t total = kMinFrameBytes + module.size() + command.size();
  for (const std::string& field : fields) {
    // Checking each field by itself keeps the sum from wrapping before the final test.
    if (field.size() > kMaxFrameBytes) return std::nullopt;
    total += 8 + field.size();
  }
  if (total > kMaxFrameBytes) return std::nullopt;
  std::string out;
  out.reserve(total);
  out += kStart;
  out += "00";
  append_hex(out, static_cast<uint32_t>(total), 8);
  append_hex(out, static_cast<uint32_t>(module.size()), 2);
  out += module;
  append_hex(out, static_cast<uint32_t>(command.size()), 2);
  out += command;
  append_hex(out, static_cast<uint32_t>(fields.size()), 2);
  for (const std::string& field : fields) {
    append_hex(out, static_cast<uint32_t>(field.size()), 8);
    out += field;
  }
  // The checksum is computed before append_hex changes `out`, so it covers exactly what is written
  // so far.
  append_hex(out, crc16_xmodem(out), 4);
  return out;
}

// A partial marker counts as a start: "A6" alone gives true, so a frame split inside its marker is
// waited for. Lower-case letters are accepted too.
bool starts_frame(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return false;
  const size_t n = std::min(bytes.size(), kStart.size());
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = bytes[i] >= 'a' && bytes[i] <= 'z' ? bytes[i] - ('a' - 'A') : bytes[i];
    if (c != static_cast<uint8_t>(kStart[i])) return false;
  }
  return true;
}

ParseResult parse_frame(std::span<const uint8_t> bytes) {
  using Status = ParseResult::Status;
  ParseResult result;
  if (!starts_frame(bytes)) {
    result.status = Status::kNoFrame;
    return result;
  }
  if (bytes.size() < kPrefixBytes) return result;  // kNeedMore
  // The total follows the marker and two characters that are not checked here; it counts from the
  // first byte of the marker.
  const std::optional<uint32_t> total = read_hex(bytes, 6, 8);
  // Tested before waiting for the rest, so a nonsense length cannot make a stream collect bytes
  // without limit.
  if (!total || *total < kMinFrameBytes || *total > kMaxFrameBytes) {
    result.status = Status::kNoFrame;
    return result;
  }
  if (bytes.size() < *total) return result;  // kNeedMore
  // Set for a malformed frame too, so the caller can step over it to the next one.
  result.consumed = *total;
  result.status = read_body(bytes, *total, result.frame) ? Status::kFrame : Status::kMalformed;
  // read_body may have filled in some fields before it failed.
  if (result.status == Status::kMalformed) result.frame = {};
  return result;
}

// Frames come out in order of arrival, and a frame cut off at the end of one call is completed by
// later ones.
std::vector<Frame> FrameStream::feed(std::span<const uint8_t> bytes) {
  std::vector<Frame> frames;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  size_t offset = 0;
  while (offset < pending_.size()) {
    ParseResult r = parse_frame(std::span(pending_).subspan(offset));
    if (r.status == ParseResult::Status::kNeedMore) break;
    // There is no search for a later marker: everything still pending is thrown away and counted
    // as one drop.
    if (r.status == ParseResult::Status::kNoFrame) {
      ++dropped_;
      offset = pending_.size();
      break;
    }
    if (r.status == ParseResult::Status::kFrame) {
      frames.push_back(std::move(r.frame));
    } else {
      ++dropped_;
    }
    offset += r.consumed;
  }
  // One erase after the loop removes all that was used; what stays is the start of an unfinished
  // frame.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  if (pending_.empty()) pending_.shrink_to_fit();  // a large frame's room is given back
  return frames;
}

}  // namespace phonesim::assistant
