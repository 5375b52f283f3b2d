// Pictures with known colours and a reader of the drawn window, for the renderer's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "frontend/hu/ama_video_render.h"

namespace render_test {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}
// Within the rounding of a 16-bit colour buffer.
inline bool near(const Rgb& a, const Rgb& b, int tolerance = 10) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

constexpr Rgb kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255},
    kWhite{255, 255, 255};

inline uint16_t to_565(const Rgb& c) {
  return static_cast<uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
}

// The colour of a picture's pixel: top-left red, top-right green, bottom-left blue,
// bottom-right white (row 0 at the top, as uploaded).
inline Rgb quadrant_colour(int x, int y, int width, int height) {
  const bool right = x >= width / 2, bottom = y >= height / 2;
  return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
}

// The quadrant picture as tightly packed rows of format 3 (RGB565) or 1 (RGB888).
inline std::vector<uint8_t> quadrant_picture(int format, int width, int height) {
  std::vector<uint8_t> bytes;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = quadrant_colour(x, y, width, height);
      if (format == AMA_FORMAT_RGB565) {
        const uint16_t v = to_565(c);
        bytes.push_back(static_cast<uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
      } else {
        bytes.insert(bytes.end(), {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g),
                                   static_cast<uint8_t>(c.b)});
      }
    }
  }
  return bytes;
}

// A picture of one colour in RGB565.
inline std::vector<uint16_t> plain_565(int width, int height, const Rgb& c) {
  return std::vector<uint16_t>(static_cast<size_t>(width) * height, to_565(c));
}

// The whole window as read back after a draw.
class DrawnWindow {
 public:
  DrawnWindow(AmaVideoRender* render, int width, int height)
      : width_(width), height_(height), rgba_(static_cast<size_t>(width) * height * 4) {
    result_ = ama_video_render_read_back(render, 0, 0, width, height, rgba_.data());
  }
  int result() const { return result_; }
  const std::vector<uint8_t>& rgba() const { return rgba_; }
  // y counted from the top of the window.
  Rgb at(int x, int y) const {
    const uint8_t* p = &rgba_[(static_cast<size_t>(height_ - 1 - y) * width_ + x) * 4];
    return {p[0], p[1], p[2]};
  }

 private:
  int width_, height_;
  std::vector<uint8_t> rgba_;
  int result_ = -1;
};

// The colours at the centres of the four quarters of a rectangle (x, y from the top):
// top-left, top-right, bottom-left, bottom-right.
struct Quarters {
  Rgb top_left, top_right, bottom_left, bottom_right;
};
inline Quarters quarters_of(const DrawnWindow& w, int x, int y, int width, int height) {
  auto at = [&](int qx, int qy) { return w.at(x + width * qx / 4, y + height * qy / 4); };
  return {at(1, 1), at(3, 1), at(1, 3), at(3, 3)};
}
inline void expect_quarters(const Quarters& got, const Quarters& want) {
  EXPECT_PRED3(near, got.top_left, want.top_left, 10) << "top left " << got.top_left;
  EXPECT_PRED3(near, got.top_right, want.top_right, 10) << "top right " << got.top_right;
  EXPECT_PRED3(near, got.bottom_left, want.bottom_left, 10) << "bottom left " << got.bottom_left;
  EXPECT_PRED3(near, got.bottom_right, want.bottom_right, 10)
      << "bottom right " << got.bottom_right;
}

}  // namespace render_test
