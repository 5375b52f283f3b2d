#include "libkslink/buffer.h"

#include <cstring>

#include "libkslink/ks_link_log.h"

namespace {
constexpr char kFormatTag[4] = {'!', 'B', 'I', 'N'};

// Converts the big-endian word at offset to host order in place.
void unpack_word(uint8_t* block, size_t offset) {
  kl_put_word(block, offset, kl_get_be32(block, offset));
}
}  // namespace

uint32_t kl_get_be32(const uint8_t* block, size_t offset) {
  const uint8_t* p = block + offset;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void kl_put_be32(uint8_t* block, size_t offset, uint32_t value) {
  uint8_t* p = block + offset;
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

uint32_t kl_get_word(const uint8_t* block, size_t offset) {
  uint32_t v;
  std::memcpy(&v, block + offset, sizeof v);
  return v;
}

void kl_put_word(uint8_t* block, size_t offset, uint32_t value) {
  std::memcpy(block + offset, &value, sizeof value);
}

void kl_pack_msg_header(uint8_t* block, uint32_t type, uint32_t total, uint32_t size1,
                        uint32_t size2) {
  std::memcpy(block + MSG_OFFSET_FORMAT, kFormatTag, sizeof kFormatTag);
  kl_put_be32(block, MSG_OFFSET_TYPE, type);
  kl_put_be32(block, MSG_OFFSET_TOTAL, total);
  kl_put_be32(block, MSG_OFFSET_BLOCK_LEN, MSG_SINGLE_BLOCK_LEN);
  kl_put_be32(block, MSG_OFFSET_HEADER_LEN, MSG_HEADER_LEN);
  kl_put_be32(block, MSG_OFFSET_SIZE1, size1);
  kl_put_be32(block, MSG_OFFSET_SIZE2, size2);
  for (int i = 0; i < MSG_PATTERN_LEN; ++i) {
    block[MSG_OFFSET_PATTERN + i] = static_cast<uint8_t>(MSG_OFFSET_PATTERN + i);
  }
}

void kl_pack_ctrl_header(uint8_t* block) {
  kl_pack_msg_header(block, KL_MSG_TYPE_CONTROL, MSG_SINGLE_BLOCK_LEN, MSG_CTRL_SIZE_WORD,
                     MSG_CTRL_SIZE_WORD);
}

void kl_pack_app_header(uint8_t* block, uint32_t word64, uint32_t payload, uint32_t subtype,
                        uint32_t word68) {
  kl_pack_msg_header(block, KL_MSG_TYPE_APP_DATA, payload + MSG_SINGLE_BLOCK_LEN, 0, 0);
  kl_put_be32(block, MSG_OFFSET_SUBTYPE, subtype);
  kl_put_be32(block, MSG_OFFSET_WORD64, word64);
  kl_put_be32(block, MSG_OFFSET_WORD68, word68);
}

int kl_check_pattern(const uint8_t* block) {
  for (int i = 0; i < MSG_PATTERN_LEN; ++i) {
    if (block[MSG_OFFSET_PATTERN + i] != MSG_OFFSET_PATTERN + i) return 0;
  }
  return 1;
}

int get_msg_dataFormat(const uint8_t* block) {
  if (block == nullptr) {
    KL_MSG_LOG_E("get_msg_dataFormat, format = NULL\n");
    return -1;
  }
  if (std::memcmp(block, kFormatTag, sizeof kFormatTag) != 0) {
    KL_MSG_LOG_E("get_msg_dataFormat, error format\n");
    return -1;
  }
  return 0;
}

void kl_unpack_msg_header(uint8_t* block) {
  for (size_t offset = MSG_OFFSET_TYPE; offset <= MSG_OFFSET_SUBTYPE; offset += 4) {
    unpack_word(block, offset);
  }
}

void kl_unpack_app_header(uint8_t* block) {
  kl_unpack_msg_header(block);
  unpack_word(block, MSG_OFFSET_WORD64);
  unpack_word(block, MSG_OFFSET_WORD68);
}

void kl_unpack_upg_header(uint8_t* block) { kl_unpack_app_header(block); }
