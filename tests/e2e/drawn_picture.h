// What the mirror window drew, read back after a swap: the picture's viewport turned into
// the phone's RGB565 layout (rows top down), so that the phone's own stamp reader decodes
// the frame number and send time from it; and whether the open button bar is on screen.
// For the demo's snapshot, the screen test and the benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <optional>
#include <vector>

#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/hu_bitmap.h"
#include "libkslink/ks_link.h"
#include "libkslink_utils/src/kslink_util_cfg.h"
#include "platform/platform.h"
#include "phonesim/test_picture.h"

namespace e2e {

// A read-back rectangle: RGBA, rows top down.
struct DrawnRect {
  AmaViewport at;  // in the window, y from the bottom as OpenGL counts
  std::vector<uint8_t> rgba;

  // Pixel (x, y) of the rectangle, y from its top: {r, g, b}.
  const uint8_t* pixel(int x, int y) const {
    return rgba.data() + (static_cast<size_t>(y) * static_cast<size_t>(at.width) +
                          static_cast<size_t>(x)) * 4;
  }
};

// The picture's viewport for the video geometry the link reports now, in a window of
// that size (the head unit keeps the aspect ratio unless told to stretch).
inline AmaViewport picture_viewport(int window_width, int window_height, bool stretch = false) {
  uint32_t sw = 0, sh = 0, direction = 0;
  kl_get_video_info(nullptr, nullptr, &sw, &sh, nullptr, &direction);
  return ama_fit_viewport(static_cast<int>(sw), static_cast<int>(sh), static_cast<int>(direction),
                          stretch ? 1 : 0, window_width, window_height);
}

// Reads the rectangle back on the drawing thread; nullopt when it is empty or the
// renderer refused.
inline std::optional<DrawnRect> read_back(AmaVideoRender* render, const AmaViewport& at) {
  if (at.width <= 0 || at.height <= 0) return std::nullopt;
  DrawnRect rect{at, std::vector<uint8_t>(static_cast<size_t>(at.width) * at.height * 4)};
  std::vector<uint8_t> bottom_up(rect.rgba.size());
  if (ama_video_render_read_back(render, at.x, at.y, at.width, at.height, bottom_up.data()) != 0) {
    return std::nullopt;
  }
  const size_t row = static_cast<size_t>(at.width) * 4;
  for (int y = 0; y < at.height; ++y) {
    std::copy_n(bottom_up.begin() + static_cast<long>(row * static_cast<size_t>(at.height - 1 - y)),
                row, rect.rgba.begin() + static_cast<long>(row * static_cast<size_t>(y)));
  }
  return rect;
}

// The phone's stamp in the drawn picture.
inline std::optional<phonesim::FrameStamp> decode_drawn_stamp(const DrawnRect& rect) {
  std::vector<uint8_t> rgb565(rect.rgba.size() / 2);
  for (size_t i = 0, o = 0; i + 3 < rect.rgba.size(); i += 4, o += 2) {
    const uint16_t p = static_cast<uint16_t>(((rect.rgba[i] >> 3) << 11) |
                                             ((rect.rgba[i + 1] >> 2) << 5) | (rect.rgba[i + 2] >> 3));
    rgb565[o] = static_cast<uint8_t>(p);
    rgb565[o + 1] = static_cast<uint8_t>(p >> 8);
  }
  return phonesim::decode_frame_stamp(rgb565, static_cast<uint32_t>(rect.at.width),
                                      static_cast<uint32_t>(rect.at.height));
}

// The open button bar in an 800 x 480 window: 540 x 68 at the left edge, its top 206 pixels
// below the window's top (y here from the bottom, as OpenGL counts).
constexpr AmaViewport kOpenBarRect{0, 480 - 206 - 68, 540, 68};

// The open bar's picture as the window shows it: its bitmap from the configured button
// folder in RGBA, rows top down. Empty when the bitmap cannot be read.
inline std::vector<uint8_t> open_bar_image() {
  char folder[128] = {};
  char* conf = kslink_cfg_path();
  kslink_cfg_read_string("files_path", "button_bitmap_path", folder, sizeof folder, "/temp", conf);
  std::free(conf);
  hu::Bitmap24 bitmap;
  if (!hu::grab(platform::fixed_path(std::string(folder) + "/mirrorlink_btn3.bmp"), &bitmap)) {
    return {};
  }
  return hu::bitmap_to_rgba(bitmap, nullptr, 0, kOpenBarRect.width, kOpenBarRect.height);
}

// True when the rectangle shows the image (RGBA, rows top down, the rectangle's size):
// every colour channel within tolerance (the bar is opaque, drawn one to one).
inline bool shows_image(const DrawnRect& rect, const std::vector<uint8_t>& rgba, int tolerance) {
  if (rgba.size() != rect.rgba.size() || rgba.empty()) return false;
  for (size_t i = 0; i < rgba.size(); ++i) {
    if (i % 4 != 3 && std::abs(int{rgba[i]} - int{rect.rgba[i]}) > tolerance) return false;
  }
  return true;
}

}  // namespace e2e
