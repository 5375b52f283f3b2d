/*
 * Paints a numbered scene, writes a 128-bit stamp over its top rows, and reads such a stamp back
 * from a frame. The scene is kept upright in one buffer; at a turn other than 0, changed rows are
 * also copied pixel by pixel into a second buffer, which is then the frame handed out. resize()
 * must come first because it allocates the buffers; draw() then paints below the band and stamp()
 * writes only the band, so neither disturbs the other. draw() remembers the last bar and markers
 * to know which rows to repair. Writing and decoding share the check and the turning formula, so a
 * change there affects both.
 */
#include "phonesim/test_picture.h"

#include <algorithm>
#include <array>

namespace phonesim {

namespace {

constexpr uint32_t kCellsPerRow = 64;
constexpr uint32_t kStampBits = 128;
constexpr uint16_t kWhite = 0xFFFF, kBlack = 0x0000;
constexpr uint16_t kMarkerDown = 0xF800, kMarkerUp = 0x001F;
constexpr uint32_t kMarkerRadius = 4;

// Values too large for their field wrap instead of saturating: red 33 becomes 1. paint_rows relies
// on this to cycle the bar's colour.
constexpr uint16_t rgb565(uint32_t r5, uint32_t g6, uint32_t b5) {
  return static_cast<uint16_t>(((r5 & 31) << 11) | ((g6 & 63) << 5) | (b5 & 31));
}

// Frame 1 at time 0 gives 0xFFFF ^ 1 = 0xFFFE.
uint16_t stamp_check(const FrameStamp& s) {
  const uint64_t t = s.send_time_us;
  return static_cast<uint16_t>(0xFFFF ^ (s.frame_number >> 16) ^ (s.frame_number & 0xFFFF) ^
                               (t >> 48) ^ ((t >> 32) & 0xFFFF) ^ ((t >> 16) & 0xFFFF) ^
                               (t & 0xFFFF));
}

// The 128 stamp bits as two words, most significant bit first.
std::array<uint64_t, 2> stamp_bits(const FrameStamp& s) {
  // The time straddles the two words: its top 16 bits end the first, and its lower 48 start the
  // second, followed by the check.
  const uint64_t high =
      (uint64_t{kStampMagic} << 48) | (uint64_t{s.frame_number} << 16) | (s.send_time_us >> 48);
  const uint64_t low = (s.send_time_us << 16) | stamp_check(s);
  return {high, low};
}

bool bit_at(const std::array<uint64_t, 2>& bits, uint32_t i) {
  return (bits[i / 64] >> (63 - i % 64)) & 1;
}

// Rows of the two top rows of cells: those y with y * 64 / height < 2.
uint32_t stamp_rows(uint32_t height) { return (2 * height + kCellsPerRow - 1) / kCellsPerRow; }

bool sideways(uint32_t turn) { return turn == 90 || turn == 270; }

}  // namespace

// In an upright 100 x 200 picture at turn 90, pixel (0, 0) lands at (199, 0) of the 200 x 100
// frame. The point must lie inside the picture, or the unsigned subtractions wrap.
FramePoint frame_point(uint32_t turn, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  switch (turn) {
    case 90:
      return {height - 1 - y, x};
    case 180:
      return {width - 1 - x, height - 1 - y};
    case 270:
      return {y, width - 1 - x};
    default:
      return {x, y};
  }
}

// Takes the frame's size, not the upright one: (199, 0) in a 200 x 100 frame at turn 90 leads back
// to (0, 0).
FramePoint upright_point(uint32_t turn, uint32_t frame_width, uint32_t frame_height, uint32_t x,
                         uint32_t y) {
  switch (turn) {
    case 90:
      return {y, frame_width - 1 - x};
    case 180:
      return {frame_width - 1 - x, frame_height - 1 - y};
    case 270:
      return {frame_height - 1 - y, x};
    default:
      return {x, y};
  }
}

std::optional<FrameStamp> decode_frame_stamp(std::span<const uint8_t> rgb565, uint32_t width,
                                             uint32_t height, uint32_t turn) {
  // The upright picture's size.
  const uint32_t up_width = sideways(turn) ? height : width;
  const uint32_t up_height = sideways(turn) ? width : height;
  // The minimum sizes are tested first, so width is not 0 in the division. Dividing the byte count
  // also avoids a width * height product that could overflow 32 bits.
  if (up_width < kMinPictureWidth || up_height < kMinPictureHeight ||
      rgb565.size() / 2 / width < height) {
    return std::nullopt;
  }
  std::array<uint64_t, 2> bits{};
  for (uint32_t i = 0; i < kStampBits; ++i) {
    // The centre of column c is (2c + 1) * width / 128: at width 640, columns 0 and 1 are sampled
    // at x = 5 and 15.
    const uint32_t ux =
        static_cast<uint32_t>(size_t{2 * (i % kCellsPerRow) + 1} * up_width / (2 * kCellsPerRow));
    const uint32_t uy =
        static_cast<uint32_t>(size_t{2 * (i / kCellsPerRow) + 1} * up_height / (2 * kCellsPerRow));
    const FramePoint p = frame_point(turn, up_width, up_height, ux, uy);
    const size_t at = (size_t{p.y} * width + p.x) * 2;
    const uint16_t pixel = static_cast<uint16_t>(rgb565[at] | (rgb565[at + 1] << 8));
    // Half of the 6-bit green range is the threshold, so white and black may have drifted through
    // scaling and still read correctly.
    const bool one = ((pixel >> 5) & 63) >= 32;  // green carries the most brightness
    bits[i / 64] |= uint64_t{one} << (63 - i % 64);
  }
  if (bits[0] >> 48 != kStampMagic) return std::nullopt;
  // The cast drops the magic above the frame number; the time is joined again from 16 and 48 bits.
  const FrameStamp stamp{.frame_number = static_cast<uint32_t>(bits[0] >> 16),
                         .send_time_us = (bits[0] << 48) | (bits[1] >> 16)};
  if (static_cast<uint16_t>(bits[1]) != stamp_check(stamp)) return std::nullopt;
  return stamp;
}

void TestPicture::resize(uint32_t width, uint32_t height, uint32_t turn) {
  width = std::max(width, kMinPictureWidth);
  height = std::max(height, kMinPictureHeight);
  if (turn != 90 && turn != 180 && turn != 270) turn = 0;
  // An unchanged size and turn keep the pixels, so the next draw stays a partial one.
  if (width == width_ && height == height_ && turn == turn_) return;
  width_ = width;
  height_ = height;
  turn_ = turn;
  pixels_.assign(size_t{width} * height * 2, 0);
  turned_.assign(turn == 0 ? 0 : pixels_.size(), 0);
  red_by_column_.resize(width);
  for (uint32_t x = 0; x < width; ++x) red_by_column_[x] = rgb565(x * 32 / width, 0, 0);
  full_repaint_ = true;
}

uint32_t TestPicture::band_height() const { return stamp_rows(height_); }

// At height 1920 the band is 60 rows, the bar 80, the travel 1780 and the step 16. Frame 1 starts
// at row 76; frame 112 has moved 1792, wraps to 12 and starts at row 72. The product is 64-bit so
// that large frame numbers do not overflow.
TestPicture::Rows TestPicture::bar_rows(uint32_t number) const {
  const uint32_t top = band_height();
  const uint32_t bar = std::max<uint32_t>(2, height_ / 24);
  const uint32_t travel = height_ - top - bar;  // at least 64 - 2 - 2
  const uint32_t step = std::max<uint32_t>(1, height_ / 120);
  const uint32_t y = top + static_cast<uint32_t>(uint64_t{number} * step % travel);
  return {y, y + bar};
}

// Rows inside the band are cut off, so a marker wholly within it gives an empty range. A centre
// below the picture is moved to the last row.
TestPicture::Rows TestPicture::marker_rows(const Marker& m) const {
  const uint32_t top = band_height();
  const uint32_t y = std::min(m.y, height_ - 1);
  return {std::max(top, y > kMarkerRadius ? y - kMarkerRadius : 0),
          std::max(top, std::min(height_, y + kMarkerRadius + 1))};
}

// Does no bounds check; callers clip to the picture first.
void TestPicture::put(uint32_t x, uint32_t y, uint16_t colour) {
  uint8_t* p = pixels_.data() + (size_t{y} * width_ + x) * 2;
  p[0] = static_cast<uint8_t>(colour);
  p[1] = static_cast<uint8_t>(colour >> 8);
}

void TestPicture::paint_rows(Rows rows, uint32_t number, std::span<const Marker> markers) {
  const Rows bar = bar_rows(number);
  const uint16_t bar_colour = rgb565(number * 7, 63 - number * 3 % 64, number * 5);
  // Starting below the band keeps the stamp's rows untouched even in a full repaint.
  for (uint32_t y = std::max(rows.begin, band_height()); y < rows.end; ++y) {
    if (y >= bar.begin && y < bar.end) {
      for (uint32_t x = 0; x < width_; ++x) put(x, y, bar_colour);
    } else {
      const uint16_t green_blue = rgb565(0, y * 64 / height_, 12);
      for (uint32_t x = 0; x < width_; ++x) put(x, y, red_by_column_[x] | green_blue);
    }
    // Markers come after the background of the row, so they cover the bar, and later markers cover
    // earlier ones.
    for (const Marker& m : markers) {
      const Rows r = marker_rows(m);
      if (y < r.begin || y >= r.end) continue;
      const uint32_t cx = std::min(m.x, width_ - 1);
      const uint32_t x_end = std::min(width_, cx + kMarkerRadius + 1);
      for (uint32_t x = cx > kMarkerRadius ? cx - kMarkerRadius : 0; x < x_end; ++x) {
        put(x, y, m.lifted ? kMarkerUp : kMarkerDown);
      }
    }
  }
}

void TestPicture::draw(uint32_t number, std::span<const Marker> markers) {
  std::vector<Rows> dirty;
  if (full_repaint_) {
    dirty.push_back({0, height_});
  } else {
    // Both the old and the new places are needed: the old ones get the gradient back, the new ones
    // get the bar or marker.
    dirty.push_back(bar_rows(last_number_));
    dirty.push_back(bar_rows(number));
    for (const Marker& m : last_markers_) dirty.push_back(marker_rows(m));
    for (const Marker& m : markers) dirty.push_back(marker_rows(m));
  }
  std::sort(dirty.begin(), dirty.end(),
            [](const Rows& a, const Rows& b) { return a.begin < b.begin; });
  // Paint each row once: merge overlapping ranges.
  Rows run{};
  // Sorted starts let one pass merge ranges that overlap or touch: bars at 60-140 and 76-156
  // become 60-156. The run starts empty, so painting it at the first range does nothing, and the
  // last run is painted after the loop.
  for (const Rows& r : dirty) {
    if (r.begin >= r.end) continue;
    if (run.end > run.begin && r.begin <= run.end) {
      run.end = std::max(run.end, r.end);
      continue;
    }
    paint_rows(run, number, markers);
    turn_rows(run);
    run = r;
  }
  paint_rows(run, number, markers);
  turn_rows(run);
  full_repaint_ = false;
  last_number_ = number;
  last_markers_.assign(markers.begin(), markers.end());
}

void TestPicture::turn_rows(Rows rows) {
  if (turn_ == 0) return;
  const uint32_t frame_width = sideways(turn_) ? height_ : width_;
  for (uint32_t y = rows.begin; y < std::min(rows.end, height_); ++y) {
    const uint8_t* src = pixels_.data() + size_t{y} * width_ * 2;
    for (uint32_t x = 0; x < width_; ++x, src += 2) {
      const FramePoint p = frame_point(turn_, width_, height_, x, y);
      uint8_t* dst = turned_.data() + (size_t{p.y} * frame_width + p.x) * 2;
      dst[0] = src[0];
      dst[1] = src[1];
    }
  }
}

void TestPicture::stamp(const FrameStamp& stamp) {
  const auto bits = stamp_bits(stamp);
  for (uint32_t y = 0; y < band_height(); ++y) {
    // Evaluated from the left, the integer division gives cell row 0 or 1 before the last factor
    // makes it bit 0 or 64: at height 1920, row 29 gives 0 and row 30 gives 64.
    const uint32_t first_bit = y * kCellsPerRow / height_ * kCellsPerRow;
    for (uint32_t x = 0; x < width_; ++x) {
      put(x, y, bit_at(bits, first_bit + x * kCellsPerRow / width_) ? kWhite : kBlack);
    }
  }
  // The turned frame is a separate copy, so without this it would still carry the previous stamp.
  turn_rows({0, band_height()});
}

}  // namespace phonesim
