// The head unit's side of the assistant frames as the phone tests write them: an encoder of
// the tests' own, independent of the phone's, pinned by the known frames below.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iomanip>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim_test {

// Two frames without fields; the second writes its command length in upper case.
inline constexpr std::string_view kConnectFailureFrame =
    "A6A6000000003009ASSISTANT0fCONNECT_FAILURE0009c2";
inline constexpr std::string_view kDisconnectFrame = "A6A6000000002b09ASSISTANT0ADISCONNECT002fe8";

// CRC-16/XMODEM, one byte at a time through a table.
inline uint16_t xmodem(std::string_view text) {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(256);
    for (unsigned i = 0; i < 256; ++i) {
      unsigned v = i << 8;
      for (int k = 0; k < 8; ++k) v = (v & 0x8000u) ? (v << 1) ^ 0x1021u : v << 1;
      t[i] = static_cast<uint16_t>(v);
    }
    return t;
  }();
  unsigned crc = 0;
  for (unsigned char c : text) crc = ((crc << 8) ^ table[((crc >> 8) ^ c) & 0xffu]) & 0xffffu;
  return static_cast<uint16_t>(crc);
}

inline std::string hex(uint64_t value, int digits) {
  std::ostringstream out;
  out << std::hex << std::setfill('0') << std::setw(digits) << value;
  return out.str();
}

inline std::string frame(std::string_view module, std::string_view command,
                         std::initializer_list<std::string_view> fields = {}) {
  std::string body = hex(module.size(), 2) + std::string(module) + hex(command.size(), 2) +
                     std::string(command) + hex(fields.size(), 2);
  for (std::string_view f : fields) body += hex(f.size(), 8) + std::string(f);
  std::string text = "A6A600" + hex(14 + body.size() + 4, 8) + body;
  return text + hex(xmodem(text), 4);
}

inline std::string typed_s(std::string_view value) {
  return "{\"D\":0,\"T\":\"s\",\"V\":\"" + std::string(value) + "\"}";
}

inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace phonesim_test
