// Where the phone's picture lies in the mirror window: the renderer draws into this
// rectangle and the touch mapping maps points back through it, so both use this one
// function. Pure arithmetic, no state.
#pragma once

#include <cmath>

namespace hu {

// The picture's rectangle in window pixels: x, y from the bottom-left (as OpenGL counts),
// width, height. The touch mapping takes y as the offset from the window's top; the
// picture is centred, so the two differ by at most one pixel.
struct Viewport {
  int x = 0, y = 0, width = 0, height = 0;
};

// Orders a phone screen's sides by direction: 0 (portrait) puts the smaller side across,
// 1 (landscape) the larger one; other directions keep the sides as given.
inline void order_by_direction(int direction, int* width, int* height) {
  const int smaller = *width < *height ? *width : *height;
  const int larger = *width < *height ? *height : *width;
  if (direction == 0) {
    *width = smaller;
    *height = larger;
  } else if (direction == 1) {
    *width = larger;
    *height = smaller;
  }
}

// Fits a phone screen of content_width x content_height, ordered by direction, into a
// window_width x window_height window: the whole window when stretched, else the largest
// centred rectangle of the content's ratio. The ratios are single precision and the
// rounding adds 0.5 in double precision before cutting toward zero, so that the renderer
// and the touch mapping agree to the pixel.
// A window without area gives an empty rectangle; content without area (no video yet)
// has no ratio to keep and gets the whole window.
inline Viewport fit_viewport(int content_width, int content_height, int direction, bool stretch,
                             int window_width, int window_height) {
  if (window_width <= 0 || window_height <= 0) return {};
  const Viewport whole{0, 0, window_width, window_height};
  if (stretch || content_width <= 0 || content_height <= 0) return whole;

  int cw = content_width, ch = content_height;
  order_by_direction(direction, &cw, &ch);

  const float window_ratio = static_cast<float>(window_width) / static_cast<float>(window_height);
  const float ratio = static_cast<float>(cw) / static_cast<float>(ch);
  if (ratio > window_ratio) {  // wider than the window: bars above and below
    const float h = static_cast<float>(window_width) / ratio;
    const int height = static_cast<int>(std::trunc(static_cast<double>(h) + 0.5));
    const unsigned spare = static_cast<unsigned>(window_height - height);
    return {0, static_cast<int>(spare / 2u), window_width, height};
  }
  if (ratio < window_ratio) {  // narrower: bars left and right
    const float w = static_cast<float>(window_height) * ratio;
    const int width = static_cast<int>(std::trunc(static_cast<double>(w) + 0.5));
    const unsigned spare = static_cast<unsigned>(window_width - width);
    return {static_cast<int>(spare / 2u), 0, width, window_height};
  }
  return whole;
}

}  // namespace hu
