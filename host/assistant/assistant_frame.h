// Assistant frames: ASCII text "A6A6", type "00", the total length (8 hex digits, the
// checksum included), the module and the command (each after its length in 2 hex digits),
// the field count (2 hex digits), each field after its length in 8 hex digits, and a
// CRC-16/XMODEM of everything before it in 4 hex digits. Written in lower case; read in
// either case. Every length read is bounded by the declared total and by the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

constexpr std::string_view kFrameMagic = "A6A6";
constexpr size_t kFramePrefixBytes = 14;  // magic, type, total
constexpr size_t kFrameMinBytes = 24;     // prefix, two empty names, field count, checksum
// Lengths the format can express: names below 256 bytes, fewer than 256 fields.
constexpr size_t kFrameMaxName = 255;
constexpr size_t kFrameMaxFields = 255;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
uint16_t crc16_xmodem(std::string_view bytes);

// The frame's text, or "" when a name or the field count does not fit the format.
std::string build_frame(std::string_view module, std::string_view command,
                        std::span<const std::string> fields = {});

// The value of exactly `digits` hex digits of either case at the front of text; false for a
// short text or a character that is not a hex digit.
bool read_hex(std::string_view text, size_t digits, uint32_t* value);

// Whether text starts with the magic, compared after upper-casing.
bool starts_with_magic(std::string_view text);

// What the prefix of a frame says about it.
enum class PrefixStatus {
  kNeedMore,  // fewer than the prefix's bytes (and the ones there start a frame)
  kNoStart,   // the bytes do not start with the magic
  kBadTotal,  // the total is not hex, below kFrameMinBytes or above the maximum
  kOk,
};
// Reads the prefix at the front of bytes; *total is set for kOk.
PrefixStatus read_prefix(std::string_view bytes, size_t max_total, size_t* total);

// Where a frame may start in bytes: the offset of the first magic (either case), or of a
// tail that may be the start of one; bytes.size() when there is none.
size_t find_frame_start(std::string_view bytes);

// The parts of one whole frame (views into it).
struct FrameView {
  std::string_view module;
  std::string_view command;
  std::vector<std::string_view> fields;
};
// Parses a whole frame (exactly its declared total). With with_fields false only the module
// and the command are read. false when a length runs past the total or the bytes.
bool parse_frame(std::string_view frame, bool with_fields, FrameView* out);

// Splits a byte stream into frames: feed bytes, take whole frames out. Bytes before a
// frame start are dropped (counted); a bad total makes the stream unusable (error()). The
// bytes it keeps never exceed the maximum total.
class FrameAssembler {
 public:
  explicit FrameAssembler(size_t max_total) : max_total_(max_total) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // Takes the next whole frame into *frame; false when more bytes are needed or on error.
  bool next(std::string* frame);
  bool error() const { return error_; }
  // The total of the frame that made the stream unusable.
  uint64_t bad_total() const { return bad_total_; }
  uint64_t dropped_bytes() const { return dropped_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  size_t max_total_;
  std::string buffer_;
  bool error_ = false;
  uint64_t bad_total_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace host
