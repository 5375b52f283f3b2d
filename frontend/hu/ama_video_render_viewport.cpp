// Viewport fitting: the picture's rectangle in the window, stretched or keeping the phone
// screen's aspect ratio with black bars on two sides.
#include <algorithm>
#include <climits>
#include <cmath>

#include "frontend/hu/ama_video_render.h"

AmaViewport ama_fit_viewport(int content_width, int content_height, int direction, int stretch,
                             int window_width, int window_height) {
  const AmaViewport full{0, 0, window_width, window_height};
  if (stretch == 1) return full;

  // The content's width and height as the phone shows it in that direction.
  int cw = content_width, ch = content_height;
  if (direction == 0) {
    cw = std::min(content_width, content_height);
    ch = std::max(content_width, content_height);
  } else if (direction == 1) {
    cw = std::max(content_width, content_height);
    ch = std::min(content_width, content_height);
  }

  // Ratios in single precision; the rounding half is added in double.
  const float window_ratio = static_cast<float>(window_width) / static_cast<float>(window_height);
  const float ratio = static_cast<float>(cw) / static_cast<float>(ch);
  // Rounded by adding a half in double and cutting toward zero; saturated so that content
  // sizes of no sense cannot overflow the conversion.
  auto rounded = [](float v) {
    const double t = std::trunc(static_cast<double>(v) + 0.5);
    if (!(t > static_cast<double>(INT_MIN))) return t != t ? 0 : INT_MIN;
    return t < static_cast<double>(INT_MAX) ? static_cast<int>(t) : INT_MAX;
  };
  // The halving is of an unsigned difference, as the window and picture sizes are.
  auto half_of = [](int outer, int inner) {
    return static_cast<int>((static_cast<unsigned>(outer) - static_cast<unsigned>(inner)) / 2u);
  };
  if (ratio > window_ratio) {  // wider than the window: bars above and below
    const int height = rounded(static_cast<float>(window_width) / ratio);
    return {0, half_of(window_height, height), window_width, height};
  }
  if (ratio < window_ratio) {  // narrower: bars left and right
    const int width = rounded(static_cast<float>(window_height) * ratio);
    return {half_of(window_width, width), 0, width, window_height};
  }
  return full;
}
