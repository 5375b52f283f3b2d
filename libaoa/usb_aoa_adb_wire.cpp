// Message codec of the ADB host.
#include "libaoa/usb_aoa_adb_wire.h"

#include <algorithm>
#include <cstring>

namespace adb {

// Builds, serialises and parses ADB messages. Outgoing headers get their length, checksum and
// magic from make_header and become 24 little-endian bytes in encode_header. Incoming bytes go
// through MessageReader::feed, which alternates between header and payload and keeps partial state
// between calls.
uint32_t checksum(std::span<const uint8_t> payload) {
  uint32_t sum = 0;
  for (uint8_t b : payload) sum += b;
  return sum;
}

Header make_header(uint32_t command, uint32_t arg0, uint32_t arg1,
                   std::span<const uint8_t> payload) {
  Header h;
  h.command = command;
  h.arg0 = arg0;
  h.arg1 = arg1;
  h.data_length = static_cast<uint32_t>(payload.size());
  h.data_check = checksum(payload);
  // The magic is the command's bitwise complement: 0x59414B4F gives 0xA6BEB4B0.
  h.magic = command ^ 0xFFFFFFFFu;
  return h;
}

void encode_header(const Header& h, uint8_t out[kHeaderSize]) {
  put_le32(out, h.command);
  put_le32(out + 4, h.arg0);
  put_le32(out + 8, h.arg1);
  put_le32(out + 12, h.data_length);
  put_le32(out + 16, h.data_check);
  put_le32(out + 20, h.magic);
}

Header decode_header(const uint8_t in[kHeaderSize]) {
  return Header{get_le32(in),      get_le32(in + 4),  get_le32(in + 8),
                get_le32(in + 12), get_le32(in + 16), get_le32(in + 20)};
}

bool header_valid(const Header& h) { return h.magic == (h.command ^ 0xFFFFFFFFu); }

// With a 10-byte payload announced, 30 bytes fill the header with 24 and leave 6 as payload; the
// next call needs 4 more. Messages completed before a fault stay in `out`.
MessageReader::Result MessageReader::feed(std::span<const uint8_t> bytes,
                                          std::vector<Message>& out) {
  while (!bytes.empty()) {
    if (!in_payload_) {
      size_t take = std::min(kHeaderSize - header_have_, bytes.size());
      std::memcpy(header_bytes_ + header_have_, bytes.data(), take);
      header_have_ += take;
      bytes = bytes.subspan(take);
      if (header_have_ < kHeaderSize) break;
      header_have_ = 0;
      current_ = Message{decode_header(header_bytes_), {}};
      if (!header_valid(current_.header)) return Result::kBadHeader;
      // Checked before the reserve, so a length the peer announces cannot allocate beyond limit_.
      if (current_.header.data_length > limit_) return Result::kTooLong;
      current_.payload.reserve(current_.header.data_length);
      in_payload_ = current_.header.data_length > 0;
      // No payload bytes will follow, so the message is complete here.
      if (!in_payload_) out.push_back(std::move(current_));
      continue;
    }
    size_t take = std::min(current_.header.data_length - current_.payload.size(), bytes.size());
    current_.payload.insert(current_.payload.end(), bytes.begin(), bytes.begin() + take);
    bytes = bytes.subspan(take);
    if (current_.payload.size() == current_.header.data_length) {
      in_payload_ = false;
      out.push_back(std::move(current_));
    }
  }
  return Result::kOk;
}

// Drops a half-assembled message, so the next byte fed starts a header; limit_ is kept.
void MessageReader::reset() {
  header_have_ = 0;
  in_payload_ = false;
  current_ = Message{};
}

}  // namespace adb
