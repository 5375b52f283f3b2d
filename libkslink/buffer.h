// Link message blocks: 512-byte blocks with a 64-byte header, every number 32-bit
// big-endian. Packing writes a zeroed block; unpacking converts header words in place.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  MSG_SINGLE_BLOCK_LEN = 512,
  MSG_HEADER_LEN = 64,
  MSG_CTRL_SIZE_WORD = 128,
  MSG_OFFSET_FORMAT = 0,
  MSG_OFFSET_TYPE = 4,
  MSG_OFFSET_TOTAL = 8,
  MSG_OFFSET_BLOCK_LEN = 12,
  MSG_OFFSET_HEADER_LEN = 16,
  MSG_OFFSET_SIZE1 = 20,
  MSG_OFFSET_SIZE2 = 24,
  MSG_OFFSET_SUBTYPE = 28,
  MSG_OFFSET_PATTERN = 32,
  MSG_PATTERN_LEN = 32,
  MSG_OFFSET_WORD64 = 64,
  MSG_OFFSET_WORD68 = 68,
  MSG_OFFSET_VALUE = 72,
  MSG_OFFSET_RSP_VALUE = 192,

  KL_MSG_TYPE_CONTROL = 0,
  KL_MSG_TYPE_VIDEO = 1,  // video frame from the phone; screen description to it
  KL_MSG_TYPE_TOUCH = 2,
  KL_MSG_TYPE_APP_DATA = 3,
  KL_MSG_TYPE_UPGRADE = 5,
  KL_MSG_TYPE_CAPTURE_VIDEO = 6,
  KL_MSG_TYPE_APP_NAME = 7,
  KL_MSG_TYPE_CAPTURE_TOUCH = 9,

  KL_APP_SUBTYPE_DATA = 1,
  KL_APP_SUBTYPE_PROCESS_RET = 2,
  KL_CTRL_SUBTYPE_HU_REQ = 1,
  KL_CTRL_SUBTYPE_APP_REQ = 2,
};

// Big-endian words at a byte offset of a block.
uint32_t kl_get_be32(const uint8_t* block, size_t offset);
void kl_put_be32(uint8_t* block, size_t offset, uint32_t value);
// Host-order words after unpacking.
uint32_t kl_get_word(const uint8_t* block, size_t offset);
void kl_put_word(uint8_t* block, size_t offset, uint32_t value);
// Rounds up to a whole number of blocks.
constexpr uint64_t kl_block_align(uint64_t n) {
  return (n + MSG_SINGLE_BLOCK_LEN - 1) / MSG_SINGLE_BLOCK_LEN * MSG_SINGLE_BLOCK_LEN;
}

extern "C" {
void kl_pack_msg_header(uint8_t* block, uint32_t type, uint32_t total, uint32_t size1,
                        uint32_t size2);
void kl_pack_ctrl_header(uint8_t* block);
void kl_pack_app_header(uint8_t* block, uint32_t word64, uint32_t payload, uint32_t subtype,
                        uint32_t word68);
// 1 when bytes 32..63 hold the check pattern.
int kl_check_pattern(const uint8_t* block);
// 0 when the block starts with "!BIN", else -1.
int get_msg_dataFormat(const uint8_t* block);
void kl_unpack_msg_header(uint8_t* block);
void kl_unpack_app_header(uint8_t* block);
void kl_unpack_upg_header(uint8_t* block);
}
