// What the mirror window drew, read back after a swap: the picture's viewport turned into
// the phone's RGB565 layout (rows top down), so that the phone's own stamp reader decodes
// the frame number and send time from it; and whether the open button bar is on screen.
// For the demo's snapshot, the screen test and the benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/hu_bitmap.h"
#include "libkslink/ks_link.h"
#include "libkslink_utils/src/kslink_util_cfg.h"
#include "phonesim/test_picture.h"
#include "platform/platform.h"

namespace e2e {

// A read-back rectangle: RGBA, rows top down.
struct DrawnRect {
  AmaViewport at;  // in the window, y from the bottom as OpenGL counts
  std::vector<uint8_t> rgba;

  // Pixel (x, y) of the rectangle, y from its top: {r, g, b}.
  const uint8_t* pixel(int x, int y) const {
    return rgba.data() +
           (static_cast<size_t>(y) * static_cast<size_t>(at.width) + static_cast<size_t>(x)) * 4;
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
    const uint16_t p = static_cast<uint16_t>(
        ((rect.rgba[i] >> 3) << 11) | ((rect.rgba[i + 1] >> 2) << 5) | (rect.rgba[i + 2] >> 3));
    rgb565[o] = static_cast<uint8_t>(p);
    rgb565[o + 1] = static_cast<uint8_t>(p >> 8);
  }
  return phonesim::decode_frame_stamp(rgb565, static_cast<uint32_t>(rect.at.width),
                                      static_cast<uint32_t>(rect.at.height));
}

// An image of the button bar and where the window shows it.
struct BarImage {
  AmaViewport at;             // in the window, y from the bottom as OpenGL counts
  std::vector<uint8_t> rgba;  // rows top down; empty when its bitmap cannot be read
};

// The collapsed handle (90 x 68) or the open bar (540 x 68) as an 800 x 480 window shows
// them before any drag: at the left edge, their top 206 pixels below the window's top.
// Made from the bitmaps in the configured button folder, as the window makes them.
inline BarImage bar_image(bool open) {
  char folder[128] = {};
  char* conf = kslink_cfg_path();
  kslink_cfg_read_string("files_path", "button_bitmap_path", folder, sizeof folder, "/temp", conf);
  std::free(conf);
  const int width = open ? 540 : 90, height = 68;
  BarImage image{{0, 480 - 206 - height, width, height}, {}};
  hu::Bitmap24 bitmap;
  const char* file = open ? "/mirrorlink_btn3.bmp" : "/mirrorlink_btn1.bmp";
  if (hu::grab(platform::fixed_path(std::string(folder) + file), &bitmap)) {
    image.rgba = hu::bitmap_to_rgba(bitmap, nullptr, 0, width, height);
  }
  return image;
}

// True when the last drawn frame shows the image at its place: every colour channel
// within tolerance (the bar is opaque and drawn one to one). Called on the drawing thread.
inline bool drawn_shows(AmaVideoRender* render, const BarImage& image, int tolerance = 8) {
  if (image.rgba.empty()) return false;
  const auto rect = read_back(render, image.at);
  if (!rect || rect->rgba.size() != image.rgba.size()) return false;
  for (size_t i = 0; i < image.rgba.size(); ++i) {
    if (i % 4 != 3 && std::abs(int{image.rgba[i]} - int{rect->rgba[i]}) > tolerance) return false;
  }
  return true;
}

}  // namespace e2e
