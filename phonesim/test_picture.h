// The moving test picture that the companion app sends as its screen: RGB565 pixels,
// each 16-bit pixel least significant byte first, rows from the top down, no padding.
//
// What it shows, from the top:
// - The stamp band: the picture is cut into a grid of 64 x 64 cells, cell (column c,
//   row r) holding the pixels x, y with x * 64 / width == c and y * 64 / height == r
//   (integer division). Its top two rows of cells carry 128 bits: bit i (most significant
//   first) sits in row i / 64, column i % 64, white (0xFFFF) for 1, black (0x0000) for 0.
//   The 128 bits are, in order:
//     16 bits  magic 0x5A3C
//     32 bits  frame number (0 for the first frame the app sends, +1 per frame)
//     64 bits  send time: steady clock, microseconds since its epoch, taken just
//              before the frame was handed to the bus
//     16 bits  check: 0xFFFF xor the two 16-bit halves of the frame number xor the
//              four 16-bit quarters of the time
//   A reader samples the centre pixel of each cell, so the stamp still decodes from a
//   picture scaled to another size (decode_frame_stamp).
// - Below the band: a colour gradient (red grows to the right, green downwards) with a
//   horizontal bar that moves down one step per frame and changes colour, and a 9 x 9
//   marker for each of the newest touches the phone received (red while down or
//   moving, blue once lifted).
//
// Only the rows that change are redrawn from one frame to the next (the band, where the
// bar was and is, where markers were and are), so a large frame costs little to draw.
//
// A phone sends its mirror video in the screen's natural orientation: when the phone is
// turned, the picture the user sees upright is stored turned back in the frame (a
// portrait phone turned to 90 degrees still sends portrait frames), and the receiver turns
// it upright by the orientation in the header. The picture can be kept turned that way
// (resize's turn); only the changed rows are turned into the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace phonesim {

constexpr uint16_t kStampMagic = 0x5A3C;
// The smallest frame that carries a stamp: one pixel per cell.
constexpr uint32_t kMinPictureWidth = 64, kMinPictureHeight = 64;

struct FrameStamp {
  uint32_t frame_number = 0;
  uint64_t send_time_us = 0;
  bool operator==(const FrameStamp&) const = default;
};

// Where pixel (x, y) of an upright picture of width x height lies in the frame that holds
// it turned back by `turn` degrees (0, 90, 180 or 270; the frame is height x width at 90
// and 270). Turning that frame clockwise by 360 - turn shows the picture upright.
struct FramePoint {
  uint32_t x = 0, y = 0;
};
FramePoint frame_point(uint32_t turn, uint32_t width, uint32_t height, uint32_t x, uint32_t y);
// The other way: the upright picture's pixel at point (x, y) of such a frame of
// frame_width x frame_height.
FramePoint upright_point(uint32_t turn, uint32_t frame_width, uint32_t frame_height, uint32_t x,
                         uint32_t y);

// Reads the stamp from RGB565 pixels (width * height * 2 bytes, or more) of a frame holding
// the picture turned back by `turn` (0: upright); nullopt when the picture is too small or
// the magic or check does not match.
std::optional<FrameStamp> decode_frame_stamp(std::span<const uint8_t> rgb565, uint32_t width,
                                             uint32_t height, uint32_t turn = 0);

class TestPicture {
 public:
  struct Marker {
    uint32_t x = 0, y = 0;  // centre, in frame pixels
    bool lifted = false;
    bool operator==(const Marker&) const = default;
  };

  // Sets the upright picture's size (each at least the minimum) and the turn of the frame
  // it is sent in (0, 90, 180 or 270; see above); the next draw repaints everything.
  void resize(uint32_t width, uint32_t height, uint32_t turn = 0);
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  // Draws frame `number`'s scene (bar position and colour) with these markers (in the
  // upright picture's pixels).
  void draw(uint32_t number, std::span<const Marker> markers);
  // Writes the stamp band; call right before sending.
  void stamp(const FrameStamp& stamp);

  // The frame as sent: the upright picture turned back by the turn.
  std::span<const uint8_t> pixels() const { return turn_ == 0 ? pixels_ : turned_; }

 private:
  struct Rows {
    uint32_t begin = 0, end = 0;
  };
  uint32_t band_height() const;
  Rows bar_rows(uint32_t number) const;
  Rows marker_rows(const Marker& marker) const;
  void put(uint32_t x, uint32_t y, uint16_t colour);
  void paint_rows(Rows rows, uint32_t number, std::span<const Marker> markers);
  // Copies the picture's rows into the turned frame (nothing at turn 0).
  void turn_rows(Rows rows);

  uint32_t width_ = 0, height_ = 0, turn_ = 0;
  std::vector<uint8_t> pixels_;          // the upright picture
  std::vector<uint8_t> turned_;          // the frame at a turn other than 0
  std::vector<uint16_t> red_by_column_;  // the gradient's red part per column
  bool full_repaint_ = true;
  uint32_t last_number_ = 0;
  std::vector<Marker> last_markers_;
};

}  // namespace phonesim
