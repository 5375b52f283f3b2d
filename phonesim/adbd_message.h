// The ADB message as the phone's adbd reads and writes it: a 24-byte header of six
// little-endian words (command, arg0, arg1, payload length, payload sum, magic) and a
// payload. The phone has its own reading and writing of it, apart from the head unit's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace phonesim::adbd {

constexpr uint32_t kCommandSync = 0x434E5953;  // "SYNC", obsolete, never sent
constexpr uint32_t kCommandCnxn = 0x4E584E43;  // "CNXN"
constexpr uint32_t kCommandAuth = 0x48545541;  // "AUTH"
constexpr uint32_t kCommandOpen = 0x4E45504F;  // "OPEN"
constexpr uint32_t kCommandOkay = 0x59414B4F;  // "OKAY"
constexpr uint32_t kCommandWrte = 0x45545257;  // "WRTE"
constexpr uint32_t kCommandClse = 0x45534C43;  // "CLSE"

constexpr uint32_t kProtocolVersion = 0x01000000;
constexpr size_t kHeaderSize = 24;

// AUTH types (arg0).
constexpr uint32_t kAuthToken = 1;
constexpr uint32_t kAuthSignature = 2;
constexpr uint32_t kAuthPublicKey = 3;

struct Message {
  uint32_t command = 0;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  std::vector<uint8_t> payload;
};

uint32_t get_le32(std::span<const uint8_t> bytes, size_t offset);
void put_le32(std::span<uint8_t> bytes, size_t offset, uint32_t value);

// Sum of the payload bytes modulo 2^32.
uint32_t payload_sum(std::span<const uint8_t> payload);
std::array<uint8_t, kHeaderSize> encode_header(uint32_t command, uint32_t arg0, uint32_t arg1,
                                               std::span<const uint8_t> payload);
// "CNXN" for a known command word, else its hexadecimal value.
std::string command_name(uint32_t command);

// Cuts a byte stream into messages. feed() takes what it can of `bytes` and tells how
// much it consumed: a complete message (take() it before the next feed), more bytes
// needed, or an error (bad magic, a payload above the limit, a wrong sum), after which
// the stream is not to be trusted.
class MessageParser {
 public:
  enum class Status { kMessage, kNeedMore, kError };
  struct Result {
    Status status;
    size_t consumed;
  };

  explicit MessageParser(size_t max_payload) : max_payload_(max_payload) {}

  Result feed(std::span<const uint8_t> bytes);
  Message take();
  // Bytes still missing for the message under way (a header's when none is).
  size_t needed() const;
  const std::string& error() const { return error_; }

 private:
  Result fail(std::string text, size_t consumed);

  const size_t max_payload_;
  std::array<uint8_t, kHeaderSize> header_{};
  size_t header_have_ = 0;
  bool have_header_ = false;
  uint32_t expected_sum_ = 0;
  Message message_;
  size_t payload_have_ = 0;
  bool complete_ = false;
  std::string error_;
};

}  // namespace phonesim::adbd
