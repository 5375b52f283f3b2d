// Assistant frames: building, reading the prefix, parsing, and splitting a stream.
#include "host/assistant/assistant_frame.h"

#include <algorithm>
#include <cstdio>

namespace host {
namespace {

// Turns module, command and fields into a checksummed text frame, and cuts a received byte stream
// back into such frames. FrameAssembler::next runs read_prefix on the front of its buffer, skips
// noise with find_frame_start and gives up on a bad total; parse_frame splits one whole frame into
// views. Writing and reading share the magic and the size constants, so a layout change must be
// made in build_frame and parse_frame together.
constexpr char kHexDigits[] = "0123456789abcdef";

// Keeps only the low `digits` digits, most significant first: 0x26 with 8 digits gives 00000026.
// Callers bound the value beforehand, or the length written would be cut.
void append_hex(std::string* out, uint32_t value, size_t digits) {
  for (size_t i = digits; i > 0; --i) {
    out->push_back(kHexDigits[(value >> (4 * (i - 1))) & 0xF]);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads a length of `digits` hex digits at *pos and the text after it, both within frame.
bool read_part(std::string_view frame, size_t digits, size_t* pos, std::string_view* part) {
  uint32_t length = 0;
  // The position test comes first because substr throws when the position lies past the end.
  if (*pos > frame.size() || !read_hex(frame.substr(*pos), digits, &length)) return false;
  *pos += digits;
  // Compared by subtraction, so a huge length cannot wrap a sum where size_t has 32 bits.
  if (length > frame.size() - *pos) return false;
  *part = frame.substr(*pos, length);
  *pos += length;
  return true;
}

}  // namespace

uint16_t crc16_xmodem(std::string_view bytes) {
  uint16_t crc = 0;
  for (const char c : bytes) {
    // Each byte enters at the top of the register. The byte 0x01 gives 0x0100, seven shifts make
    // 0x8000, and the eighth drops the top bit and applies the polynomial, giving 0x1021.
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string build_frame(std::string_view module, std::string_view command,
                        std::span<const std::string> fields) {
  if (module.size() > kFrameMaxName || command.size() > kFrameMaxName ||
      fields.size() > kFrameMaxFields) {
    return {};
  }
  // Summed in 64 bits so the limit test sees the true size. Module AB, command C and one field xyz
  // give 24 + 2 + 1 + 8 + 3 = 38, written as 00000026.
  uint64_t total = kFrameMinBytes + module.size() + command.size();
  for (const std::string& field : fields) total += 8 + field.size();
  if (total > UINT32_MAX) return {};
  std::string out;
  out.reserve(static_cast<size_t>(total));
  out.append(kFrameMagic);
  out.append("00");
  append_hex(&out, static_cast<uint32_t>(total), 8);
  append_hex(&out, static_cast<uint32_t>(module.size()), 2);
  out.append(module);
  append_hex(&out, static_cast<uint32_t>(command.size()), 2);
  out.append(command);
  append_hex(&out, static_cast<uint32_t>(fields.size()), 2);
  for (const std::string& field : fields) {
    append_hex(&out, static_cast<uint32_t>(field.size()), 8);
    out.append(field);
  }
  append_hex(&out, crc16_xmodem(out), 4);
  return out;
}

bool read_hex(std::string_view text, size_t digits, uint32_t* value) {
  if (digits > 8 || text.size() < digits) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hex_value(text[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

bool starts_with_magic(std::string_view text) {
  if (text.size() < kFrameMagic.size()) return false;
  for (size_t i = 0; i < kFrameMagic.size(); ++i) {
    if (upper(text[i]) != kFrameMagic[i]) return false;
  }
  return true;
}

PrefixStatus read_prefix(std::string_view bytes, size_t max_total, size_t* total) {
  // A short buffer is judged by the bytes it has: A6 waits for more, A7 is already kNoStart, and
  // an empty buffer waits.
  const size_t head = std::min(bytes.size(), kFrameMagic.size());
  for (size_t i = 0; i < head; ++i) {
    if (upper(bytes[i]) != kFrameMagic[i]) return PrefixStatus::kNoStart;
  }
  if (bytes.size() < kFramePrefixBytes) return PrefixStatus::kNeedMore;
  uint32_t value = 0;
  if (!read_hex(bytes.substr(6), 8, &value) || value < kFrameMinBytes || value > max_total) {
    // read_hex leaves value untouched on failure, so a total that is not hex is reported as 0.
    if (total != nullptr) *total = value;
    return PrefixStatus::kBadTotal;
  }
  *total = value;
  return PrefixStatus::kOk;
}

size_t find_frame_start(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (upper(bytes[i]) != 'A') continue;
    const std::string_view rest = bytes.substr(i, kFrameMagic.size());
    bool match = true;
    for (size_t k = 0; k < rest.size(); ++k) match = match && upper(rest[k]) == kFrameMagic[k];
    if (match) return i;
  }
  return bytes.size();
}

bool parse_frame(std::string_view frame, bool with_fields, FrameView* out) {
  size_t total = 0;
  // A total equal to the frame's size is at least kFrameMinBytes, which keeps the subtraction of
  // the 4 checksum bytes below from wrapping.
  if (read_prefix(frame, UINT32_MAX, &total) != PrefixStatus::kOk || total != frame.size()) {
    return false;
  }
  // Everything after the prefix must leave room for the checksum.
  const std::string_view body = frame.substr(0, frame.size() - 4);
  size_t pos = kFramePrefixBytes;
  FrameView view;
  if (!read_part(body, 2, &pos, &view.module) || !read_part(body, 2, &pos, &view.command)) {
    return false;
  }
  if (with_fields) {
    uint32_t count = 0;
    if (!read_hex(body.substr(pos), 2, &count)) return false;
    pos += 2;
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view field;
      if (!read_part(body, 8, &pos, &field)) return false;
      view.fields.push_back(field);
    }
  }
  *out = std::move(view);
  return true;
}

bool FrameAssembler::next(std::string* frame) {
  if (error_) return false;
  for (;;) {
    size_t total = 0;
    const PrefixStatus status = read_prefix(buffer_, max_total_, &total);
    if (status == PrefixStatus::kNoStart) {
      // Bytes before the next possible frame start are dropped.
      const size_t start = find_frame_start(std::string_view(buffer_).substr(1)) + 1;
      // start is at least 1, so each pass shrinks the buffer and the loop ends. The buffer xxA6
      // loses two bytes and keeps A6 for the next feed.
      const size_t drop = std::min(start, buffer_.size());
      dropped_ += drop;
      buffer_.erase(0, drop);
      continue;
    }
    if (status == PrefixStatus::kNeedMore) return false;
    if (status == PrefixStatus::kBadTotal) {
      error_ = true;
      bad_total_ = total;
      buffer_.clear();
      return false;
    }
    if (buffer_.size() < total) return false;
    frame->assign(buffer_, 0, total);
    buffer_.erase(0, total);
    return true;
  }
}

}  // namespace host
