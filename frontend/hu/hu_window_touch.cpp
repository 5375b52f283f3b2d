// Touches on the mirror window (the window thread): the button bar takes those that begin
// on it, the others are mapped to the phone's coordinates and sent through the link.
#include <cstdint>

#include "frontend/hu/hu_log.h"
#include "frontend/hu/hu_state.h"
#include "frontend/hu/hu_touch_map.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_event.h"

namespace hu {
namespace {

// Turns touches on the window into phone touches. For a press, move or release s.ui decides first
// whether the point belongs to the bar or to the phone; a phone point is mapped to phone
// coordinates, and processTouchEvent hands it to the link. s.fingers keeps the position recorded
// for a finger, so a release can still be sent when its own point does not map or when a page
// covers the window. That position is therefore read before the finger is released.
enum TouchType { kPress = 0, kRelease = 1, kMove = 2 };

// The geometry is gathered anew for each touch, so a resized window, a rotated phone or a changed
// stretch setting counts from the next point on. False means that the point has no phone position.
bool map_to_phone(int x, int y, int* px, int* py) {
  HuState& s = state();
  TouchGeometry g;
  uint32_t sw = 0, sh = 0, orientation = 0, direction = 0;
  kl_get_video_info(nullptr, nullptr, &sw, &sh, &orientation, &direction);
  g.screen_width = static_cast<int>(sw);
  g.screen_height = static_cast<int>(sh);
  g.view_width = s.window_width.load();
  g.view_height = s.window_height.load();
  g.orientation = static_cast<int>(orientation);
  g.direction = static_cast<int>(direction);
  g.stretch = s.stretch.load() == 1;
  g.capture_video = kl_is_capture_video() != 0;
  return map_window_point(g, x, y, px, py);
}

// The action of a button of the open bar on release (button 7 closes the bar itself).
int action_for(int button) {
  switch (button) {
    case 2:
      return kActionHomeKey;
    case 3:
      return kActionMenuKey;
    case 4:
      return kActionBackKey;
    case 6:
      return kActionLandscape;
    case 5:
      return kActionBackToHead;
    default:
      return -1;
  }
}

// A pressed image stays on screen a moment before the next touch is taken.
void press_feedback() {
  HuState& s = state();
  // Waiting on the stop event instead of sleeping lets a closing window cut the pause short.
  s.window_stop.wait(s.timings.press_feedback_ms.load());
}

int touchPressEvent(int x, int y, int pointers, int finger) {
  HU_LOG_I("touchPressEvent::x=%d, y=%d, finger=%d\n", x, y, finger);
  return kl_input_touchevent_press(x, y, pointers, finger);
}

int touchReleaseEvent(int x, int y, int pointers, int finger) {
  HU_LOG_I("touchReleaseEvent::x=%d, y=%d, finger=%d\n", x, y, finger);
  return kl_input_touchevent_release(x, y, pointers, finger);
}

}  // namespace

int processTouchEvent(int x, int y, int finger, int type) {
  HuState& s = state();
  HU_LOG_D("processTouchEvent :[type:%d] [viewWidth:%d, viewHeight:%d]\n", type,
           s.window_width.load(), s.window_height.load());
  // The cast keeps the low 16 bits, so 0 to 65535 pass unchanged while -1 would become 65535.
  const int px = static_cast<uint16_t>(x), py = static_cast<uint16_t>(y);
  switch (type) {
    case kPress:
      return touchPressEvent(px, py, 1, finger);
    case kRelease:
      return touchReleaseEvent(px, py, 1, finger);
    case kMove:
      return kl_input_touchevent_move(px, py, 1, finger);
    default:
      HU_LOG_E("processTouchEvent error! type is %d\n", type);
      return -1;
  }
}

void process_down_event(int x, int y, int finger) {
  HuState& s = state();
  HU_LOG_I("WM_LBUTTONDOWN: [%d, %d]\n", x, y);
  const BarTouch touch = s.ui.touch_down(x, y);
  if (touch.kind == BarTouch::kBarPressed) {
    if (s.ui.bar_open()) s.bar_activity.set();
    press_feedback();
    return;
  }
  if (touch.kind != BarTouch::kPhone) return;
  int px = 0, py = 0;
  if (!map_to_phone(x, y, &px, &py)) return;
  HU_LOG_I("after calc: [%d, %d]\n", px, py);
  if (s.fingers.record(finger, px, py)) processTouchEvent(px, py, finger, 0);
}

void process_move_event(int x, int y, int finger) {
  HuState& s = state();
  HU_LOG_D("WM_MOUSEMOVE: [%d, %d]\n", x, y);
  const BarTouch touch = s.ui.touch_move(x, y);
  if (touch.kind == BarTouch::kBarPressed) {
    press_feedback();
    return;
  }
  if (touch.kind != BarTouch::kPhone) return;
  int px = 0, py = 0;
  if (!map_to_phone(x, y, &px, &py)) return;
  if (s.fingers.record(finger, px, py)) processTouchEvent(px, py, finger, 2);
}

void process_up_event(int x, int y, int finger) {
  HuState& s = state();
  HU_LOG_I("WM_LBUTTONUP: [%d, %d]\n", x, y);
  const BarTouch touch = s.ui.touch_up(x, y);
  switch (touch.kind) {
    case BarTouch::kBarReleased: {
      // Set before the button check, so a release on no button still signals it.
      s.bar_opened.set();
      if (touch.button == kNoButton) return;
      play_click_sound();
      // The click has already sounded here: with button_running false the button is heard but does
      // nothing.
      if (!s.button_running.load()) return;
      if (touch.button == 7) {
        s.ui.start_closing(kAnimationSteps);
        s.bar_activity.set();
      } else if (const int action = action_for(touch.button); action >= 0) {
        // action_for gives -1 for a button without an action, and the check above keeps that out
        // of the array index; button 2 sets actions[kActionHomeKey].
        s.actions[action].set();
      }
      return;
    }
    case BarTouch::kHandleTapped:
      // The idle time of the bar that now opens counts from this touch.
      s.bar_activity.set();
      play_click_sound();
      return;
    case BarTouch::kPhone:
      break;
    default:
      return;
  }
  int px = 0, py = 0;
  // The right side runs only when mapping fails, and then replaces px and py with the recorded
  // position; with neither, nothing is sent.
  if (!map_to_phone(x, y, &px, &py) && !s.fingers.last_position(finger, &px, &py)) return;
  s.fingers.release(finger);
  processTouchEvent(px, py, finger, 1);
}

void process_blocked_up_event(int finger) {
  HuState& s = state();
  s.ui.cancel_touch();
  int px = 0, py = 0;
  // A finger without a recorded position, such as one that pressed on the bar, has nothing to
  // release on the phone.
  if (!s.fingers.last_position(finger, &px, &py)) return;
  HU_LOG_I(
      "WM_LBUTTONUP while a page or the bar's animation shows: finger %d released at "
      "[%d, %d]\n",
      finger, px, py);
  s.fingers.release(finger);
  processTouchEvent(px, py, finger, 1);
}

}  // namespace hu
