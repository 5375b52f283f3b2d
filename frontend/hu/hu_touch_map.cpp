// Touch mapping from the mirror window to the phone's screen, and the finger table.

#include "frontend/hu/hu_touch_map.h"

#include <cstdint>

#include "frontend/hu/viewport_fit.h"
#include "libkslink_utils/src/kslink_util_log.h"

#define TOUCH_DEBUG(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_DEBUG, "HU", __VA_ARGS__)

namespace hu {

bool map_window_point(const TouchGeometry& g, int x, int y, int* out_x, int* out_y) {
  // The phone's screen as the picture shows it: portrait puts the smaller side across,
  // landscape the larger one.
  int sw = g.screen_width, sh = g.screen_height;
  order_by_direction(g.direction, &sw, &sh);
  TOUCH_DEBUG("screenWidth=%d,screenHeight=%d,viewWidth=%d,viewHeight=%d,glRadians=%d\n", sw, sh,
              g.view_width, g.view_height, g.orientation);

  const Viewport v = fit_viewport(g.screen_width, g.screen_height, g.direction, g.stretch,
                                  g.view_width, g.view_height);
  TOUCH_DEBUG("viewport_yoffset=%d,viewport_yoffset=%d,viewport_width=%d,viewport_height=%d\n", v.y,
              v.y, v.width, v.height);
  // Bounds are inclusive on both sides: the far edge maps to the screen's full size.
  if (v.width <= 0 || v.height <= 0 || x < v.x || x > v.x + v.width || y < v.y ||
      y > v.y + v.height) {
    TOUCH_DEBUG("calc_for_touchscreen 1 if return\n");
    return false;
  }
  if (g.capture_video) {  // the phone captures the head unit's own coordinates
    TOUCH_DEBUG("getLinkVideoOrientationflag\n");
    *out_x = x;
    *out_y = y;
    return true;
  }
  if (sw <= 0 || sh <= 0) return false;

  // Scaled in unsigned arithmetic, truncating; 64 bits so that no product can wrap.
  const int px = static_cast<int>(uint64_t(x - v.x) * uint64_t(sw) / uint64_t(v.width));
  const int py = static_cast<int>(uint64_t(y - v.y) * uint64_t(sh) / uint64_t(v.height));
  switch (g.orientation) {
    case 0:
      *out_x = px;
      *out_y = py;
      return true;
    case 90:
      *out_x = sh - py;
      *out_y = px;
      return true;
    case 180:
      *out_x = sw - px;
      *out_y = sh - py;
      return true;
    case 270:
      *out_x = py;
      *out_y = sw - px;
      return true;
    default:
      return false;
  }
}

bool FingerTable::record(int finger, int x, int y) {
  if (finger < 0) return false;  // -1 marks a free entry
  Entry* free_entry = nullptr;
  for (Entry& e : entries_) {
    if (e.finger == finger) {
      e.x = x;
      e.y = y;
      return true;
    }
    if (e.finger == -1 && free_entry == nullptr) free_entry = &e;
  }
  if (free_entry == nullptr) return false;
  *free_entry = {x, y, finger};
  return true;
}

bool FingerTable::last_position(int finger, int* x, int* y) const {
  if (finger < 0) return false;
  for (const Entry& e : entries_) {
    if (e.finger == finger) {
      *x = e.x;
      *y = e.y;
      return true;
    }
  }
  return false;
}

void FingerTable::release(int finger) {
  if (finger < 0) return;
  for (Entry& e : entries_) {
    if (e.finger == finger) e = {-1, -1, -1};
  }
}

void FingerTable::clear() { entries_.fill({-1, -1, -1}); }

}  // namespace hu
