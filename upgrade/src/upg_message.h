// The 16-byte message of the upgrade queues: four 32-bit little-endian words, the
// destination character twice, the event and the (signed) parameter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "upgrade/src/kslink_upg.h"

namespace upg {

struct Message {
  uint32_t destination;
  uint32_t destination_again;
  uint32_t event;
  int32_t param;
};

inline void put_le32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t get_le32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

inline std::array<uint8_t, UPG_MSG_SIZE> encode_message(int to, int event, int param) {
  std::array<uint8_t, UPG_MSG_SIZE> out{};
  put_le32(&out[0], static_cast<uint32_t>(to));
  put_le32(&out[4], static_cast<uint32_t>(to));
  put_le32(&out[8], static_cast<uint32_t>(event));
  put_le32(&out[12], static_cast<uint32_t>(param));
  return out;
}

// nullopt unless the bytes are exactly one message.
inline std::optional<Message> decode_message(std::span<const uint8_t> bytes) {
  if (bytes.size() != UPG_MSG_SIZE) return std::nullopt;
  return Message{get_le32(&bytes[0]), get_le32(&bytes[4]), get_le32(&bytes[8]),
                 static_cast<int32_t>(get_le32(&bytes[12]))};
}

}  // namespace upg
