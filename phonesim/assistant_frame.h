// The companion app's own reading and writing of assistant frames, the text messages it
// exchanges with the head unit on the app-data channel:
//   "A6A6", type "00", total length (8 hex digits, the whole frame), module length (2),
//   module, command length (2), command, field count (2), per field its length (8) and
//   its text, and a CRC-16/XMODEM of everything before it (4 hex digits).
// Numbers are written in lower case and read in either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim::assistant {

// The shortest frame: prefix, empty module and command, no fields, checksum.
constexpr size_t kMinFrameBytes = 24;
// The longest frame the app takes or builds; a longer declared total is not a frame.
constexpr size_t kMaxFrameBytes = 4u << 20;
constexpr size_t kPrefixBytes = 14;  // "A6A6", type and total

struct Frame {
  std::string module;
  std::string command;
  std::vector<std::string> fields;  // each field's text: the JSON of one typed value
  std::string bytes;                // the frame as it was received
  bool checksum_ok = false;         // read, not enforced: the head unit does not check it
};

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t crc16_xmodem(std::span<const uint8_t> bytes);
uint16_t crc16_xmodem(std::string_view text);

// The frame's text, or nullopt when a length does not fit its digits (module, command or
// field count above 255) or the frame would exceed kMaxFrameBytes.
std::optional<std::string> encode_frame(std::string_view module, std::string_view command,
                                        std::span<const std::string> fields = {});

// True when the bytes seen so far could begin a frame: their first (up to four) characters,
// upper-cased, match "A6A6". Empty bytes do not.
bool starts_frame(std::span<const uint8_t> bytes);

// Reads one frame from the front of `bytes`.
struct ParseResult {
  enum class Status {
    kFrame,      // `frame` holds it; `consumed` bytes belong to it
    kNeedMore,   // a frame start whose end has not arrived yet
    kMalformed,  // a frame of known extent (`consumed` bytes) whose contents do not add up
    kNoFrame,    // no frame start, or a total that cannot be trusted: nothing can be skipped
  };
  Status status = Status::kNeedMore;
  size_t consumed = 0;
  Frame frame;
};
ParseResult parse_frame(std::span<const uint8_t> bytes);

// Joins an app-data stream into frames: a frame may come in several messages and one
// message may hold several frames. What cannot be a frame is dropped up to the end of the
// bytes held (the stream has no other way to find the next frame start) and counted.
class FrameStream {
 public:
  // Appends bytes and returns the frames they complete, in order.
  std::vector<Frame> feed(std::span<const uint8_t> bytes);
  bool idle() const { return pending_.empty(); }  // no part of a frame is held
  size_t dropped() const { return dropped_; }     // stretches dropped as no frame

 private:
  std::vector<uint8_t> pending_;  // the start of a frame not complete yet (bounded)
  size_t dropped_ = 0;
};

}  // namespace phonesim::assistant
