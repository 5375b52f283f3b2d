// The 24-byte ADB message: command words, the header in host order, little-endian helpers
// used at the edge, and a framer that turns bytes cut anywhere into whole messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace adb {

constexpr uint32_t kCmdCnxn = 0x4E584E43;
constexpr uint32_t kCmdAuth = 0x48545541;
constexpr uint32_t kCmdOpen = 0x4E45504F;
constexpr uint32_t kCmdOkay = 0x59414B4F;
constexpr uint32_t kCmdWrte = 0x45545257;
constexpr uint32_t kCmdClse = 0x45534C43;
constexpr uint32_t kCmdDone = 0x454E4F44;
constexpr uint32_t kCmdFail = 0x4C494146;

constexpr uint32_t kProtocolVersion = 0x01000000;
constexpr uint32_t kMaxPayload = 4096;  // what we accept, and the most we send in one WRTE
// unless [adb] max_payload asks for more (up to kMaxPayloadLimit), as standard hosts do
constexpr uint32_t kMaxPayloadLimit = 1024 * 1024;
constexpr size_t kHeaderSize = 24;

constexpr uint32_t kAuthToken = 1;
constexpr uint32_t kAuthSignature = 2;
constexpr uint32_t kAuthPublicKey = 3;

inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

struct Header {
  uint32_t command = 0;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  uint32_t data_length = 0;
  uint32_t data_check = 0;
  uint32_t magic = 0;
};

// Sum of the payload's bytes modulo 2^32.
uint32_t checksum(std::span<const uint8_t> payload);
// A header for this payload: length, checksum and magic filled in.
Header make_header(uint32_t command, uint32_t arg0, uint32_t arg1,
                   std::span<const uint8_t> payload);
void encode_header(const Header& h, uint8_t out[kHeaderSize]);
Header decode_header(const uint8_t in[kHeaderSize]);
// The magic matches the command.
bool header_valid(const Header& h);

struct Message {
  Header header;
  std::vector<uint8_t> payload;
};

// Feeds bytes in any cut and yields whole messages: a payload read together with the
// next header, or a header split over two reads, come out the same.
class MessageReader {
 public:
  enum class Result { kOk, kBadHeader, kTooLong };
  // Appends every message completed by `bytes` to `out`. Stops at the first fault: a
  // header whose magic does not match, or a payload above kMaxPayload.
  Result feed(std::span<const uint8_t> bytes, std::vector<Message>& out);
  void reset();
  // The largest payload accepted (kMaxPayload unless a larger maximum was agreed).
  void set_limit(size_t limit) { limit_ = limit; }
  // Bytes still missing from the header or payload being assembled.
  size_t bytes_wanted() const {
    return in_payload_ ? current_.header.data_length - current_.payload.size()
                       : kHeaderSize - header_have_;
  }

 private:
  uint8_t header_bytes_[kHeaderSize] = {};
  size_t header_have_ = 0;
  bool in_payload_ = false;
  Message current_;
  size_t limit_ = kMaxPayload;
};

}  // namespace adb
