// The button bar, the pages and the overlay they make (see hu_overlay.h).
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "frontend/hu/hu_overlay.h"

namespace hu {

// The bar is divided into cells kHandleWidth wide, and the table gives each cell's button from
// left to right: dx = 2 * kHandleWidth lands in the third cell, button 2. The bounds test must
// come first, as it keeps the table index in range; a wider bar needs a longer table.
int bar_button_at(int dx, int dy) {
  if (dy < 0 || dy >= kBarHeight || dx < 0 || dx >= kBarWidth) return kNoButton;
  static constexpr int kButtons[] = {7, 3, 2, 4, 6, 5};
  return kButtons[dx / kHandleWidth];
}

// The pressed picture of buttons 2 to 7 sits at slot button + 4, so 7 gives 11; other values show
// the plain bar.
int bar_pressed_slot(int button) {
  switch (button) {
    case 7:
      return 11;
    case 3:
      return 7;
    case 2:
      return 6;
    case 4:
      return 8;
    case 6:
      return 10;
    case 5:
      return 9;
    default:
      return kSlotBar;
  }
}

void MirrorUi::set_images(OverlayImages images, int window_width, int window_height) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    images_ = std::move(images);
  }
  // Called with the lock released, because set_window_size takes mu_ itself.
  set_window_size(window_width, window_height);
}

void MirrorUi::set_window_size(int window_width, int window_height) {
  std::lock_guard<std::mutex> lock(mu_);
  window_width_ = window_width > 0 ? window_width : kPageWidth;
  window_height_ = window_height > 0 ? window_height : kPageHeight;
  if (bar_shown_) {
    // A shorter window could leave the bar outside it. The inner max holds the upper bound at 0
    // when the window is shorter than the bar, since std::clamp needs its bounds in order.
    bar_.top = std::clamp(bar_.top, 0, std::max(0, window_height_ - kBarHeight));
    place_locked();
  } else if (overlay_.image != nullptr) {
    show_page_locked(overlay_.image);
  }
}

void MirrorUi::clear_images() {
  std::lock_guard<std::mutex> lock(mu_);
  images_ = OverlayImages{};
  overlay_ = Overlay{};
  bar_shown_ = false;
}

// Also forgets the speed and white-list state, which session_reset keeps; cleared first, so that
// session_reset finds no reason for a warning page.
void MirrorUi::reset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    overspeed_ = false;
    white_listed_ = false;
  }
  session_reset();
}

void MirrorUi::session_reset() {
  std::lock_guard<std::mutex> lock(mu_);
  bar_ = Bar{};
  overlay_ = Overlay{};
  bar_shown_ = false;
  start_page_due_ = true;
  start_page_showing_ = false;
  landscape_toggle_ = 0;
  // The vehicle's speed does not follow the session: a warning page stays.
  warning_showing_ = overspeed_ && !white_listed_;
  if (warning_showing_) show_page_locked(images_.warning_page);
}

// Bar positions run down from the window's top, overlay positions up from its bottom: in a window
// 480 high, a view 80 high with top 100 gets y = 480 - 80 - 100 = 300.
void MirrorUi::place_locked() {
  overlay_.x = bar_.left;
  overlay_.y = window_height_ - overlay_.view_height - bar_.top;
}

// The view size is kept twice: overlay_ carries it to the renderer, bar_ gives it to the touch
// test and to the animation's next step.
void MirrorUi::show_image_locked(const ImagePtr& image, int view_width, int view_height) {
  overlay_.image = image;
  overlay_.view_width = view_width;
  overlay_.view_height = view_height;
  bar_.view_width = view_width;
  bar_.view_height = view_height;
  bar_shown_ = true;
  place_locked();
}

void MirrorUi::show_handle_locked() {
  bar_.open = false;
  bar_.animating = false;
  bar_.step = 0;
  bar_.left = 0;
  bar_.top = std::min(kBarStartTop, std::max(0, window_height_ - kBarHeight));
  show_image_locked(slot(kSlotHandle), kHandleWidth, kBarHeight);
}

// A page covers the whole window, scaled to it, whatever the screen's size: nothing of the
// phone's picture may show beside the warning page.
void MirrorUi::show_page_locked(const ImagePtr& page) {
  overlay_.image = page;
  overlay_.view_width = window_width_;
  overlay_.view_height = window_height_;
  overlay_.x = 0;
  overlay_.y = 0;
  bar_shown_ = false;
}

// Moves a running animation on by one step per call, so its speed follows the frame rate. *opened
// is true only for the call that completes an opening, which lets the frame handler signal it
// once.
Overlay MirrorUi::frame_overlay(bool* opened) {
  std::lock_guard<std::mutex> lock(mu_);
  *opened = false;
  if (bar_.animating && !warning_showing_) {
    Bar& b = bar_;
    if (b.step == 0) {
      const int target_width = b.opening ? kBarWidth : kHandleWidth;
      // Whole-number steps lose the remainder, and the final step sets the exact size: a gap of
      // 302 in 4 steps grows by 75 three times, then by 77 at the end.
      b.delta_width = (target_width - b.view_width) / b.steps;
      b.delta_height = (kBarHeight - b.view_height) / b.steps;
      b.top = std::clamp(b.top, 0, std::max(0, window_height_ - kBarHeight));
    }
    if (b.step < b.steps - 1) {
      // With 4 steps an opening shows slots 1, 2, 3 and then the bar, a closing 3, 2, 1 and then
      // the handle. With 1 step no in-between picture is shown.
      const int frame = b.opening ? b.step + 1 : 3 - b.step;
      show_image_locked(slot(std::clamp(frame, 1, 3)), b.view_width + b.delta_width,
                        b.view_height + b.delta_height);
      ++b.step;
    } else {
      if (b.opening) {
        b.open = true;
        *opened = true;
        show_image_locked(slot(kSlotBar), kBarWidth, kBarHeight);
      } else {
        b.open = false;
        show_image_locked(slot(kSlotHandle), kHandleWidth, kBarHeight);
      }
      b.animating = false;
      b.step = 0;
    }
  }
  return overlay_;
}

Overlay MirrorUi::overlay() const {
  std::lock_guard<std::mutex> lock(mu_);
  return overlay_;
}

bool MirrorUi::touches_blocked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bar_.animating || start_page_showing_ || warning_showing_;
}
bool MirrorUi::bar_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bar_.open;
}
bool MirrorUi::bar_animating() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bar_.animating;
}
bool MirrorUi::start_page_due() const {
  std::lock_guard<std::mutex> lock(mu_);
  return start_page_due_;
}
bool MirrorUi::start_page_showing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return start_page_showing_;
}
bool MirrorUi::warning_page_showing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return warning_showing_;
}
bool MirrorUi::white_listed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return white_listed_;
}

BarTouch MirrorUi::touch_down(int x, int y) {
  std::lock_guard<std::mutex> lock(mu_);
  last_x_ = x;
  last_y_ = y;
  const bool on_bar = bar_shown_ && x >= bar_.left && x <= bar_.left + bar_.view_width &&
                      y >= bar_.top && y <= bar_.top + bar_.view_height;
  if (on_bar) {
    bar_.touch_on_bar = true;
    if (bar_.open) {
      bar_.pressed = bar_button_at(x - bar_.left, y - bar_.top);
      show_image_locked(slot(bar_pressed_slot(bar_.pressed)), kBarWidth, kBarHeight);
    } else {
      show_image_locked(slot(kSlotHandlePressed), kHandleWidth, kBarHeight);
    }
    return {BarTouch::kBarPressed, bar_.pressed};
  }
  if (bar_.touch_on_bar) return {BarTouch::kIgnored};
  return {BarTouch::kPhone};
}

BarTouch MirrorUi::touch_move(int x, int y) {
  std::lock_guard<std::mutex> lock(mu_);
  // Distance is measured from the last point acted on, which an ignored move leaves unchanged, so
  // a slow drag adds up until it reaches the threshold.
  if (std::abs(x - last_x_) < kMoveThreshold && std::abs(y - last_y_) < kMoveThreshold) {
    return {BarTouch::kIgnored};
  }
  BarTouch result{BarTouch::kPhone};
  if (bar_.touch_on_bar) {
    if (bar_.open) {
      const int button = bar_button_at(x - bar_.left, y - bar_.top);
      result = {BarTouch::kIgnored};
      if (button != bar_.pressed) {
        bar_.pressed = button;
        show_image_locked(slot(bar_pressed_slot(button)), kBarWidth, kBarHeight);
        result = {BarTouch::kBarPressed, button};
      }
    } else {
      // Marks the touch as a drag, so that touch_up leaves the handle where it is instead of
      // opening the bar. The handle moves only up and down: with top 100, a move from y 120 to 150
      // gives top 130.
      bar_.dragged = true;
      bar_.top = std::clamp(bar_.top + (y - last_y_), 0, std::max(0, window_height_ - kBarHeight));
      bar_.left = 0;
      place_locked();
      result = {BarTouch::kBarMoved};
    }
  }
  last_x_ = x;
  last_y_ = y;
  return result;
}

BarTouch MirrorUi::touch_up(int x, int y) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!bar_.touch_on_bar) return {BarTouch::kPhone};
  bar_.touch_on_bar = false;
  if (bar_.open) {
    bar_.pressed = kNoButton;
    show_image_locked(slot(kSlotBar), kBarWidth, kBarHeight);
    // The button is taken from where the finger lifts, so a release off the buttons reports
    // kNoButton.
    return {BarTouch::kBarReleased, bar_button_at(x - bar_.left, y - bar_.top)};
  }
  show_image_locked(slot(kSlotHandle), kHandleWidth, kBarHeight);
  if (bar_.dragged) {
    bar_.dragged = false;
    return {BarTouch::kHandleDropped};
  }
  bar_.animating = true;
  bar_.opening = true;
  bar_.step = 0;
  bar_.steps = kAnimationSteps;
  return {BarTouch::kHandleTapped};
}

void MirrorUi::cancel_touch() {
  std::lock_guard<std::mutex> lock(mu_);
  bar_.touch_on_bar = false;
  bar_.dragged = false;
  bar_.pressed = kNoButton;
}

void MirrorUi::start_closing(int steps) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!bar_.open || !bar_shown_) return;
  bar_.animating = true;
  bar_.opening = false;
  bar_.step = 0;
  // frame_overlay divides by steps, so it may not be zero.
  bar_.steps = std::max(1, steps);
}

void MirrorUi::mark_idle(bool idle) {
  std::lock_guard<std::mutex> lock(mu_);
  bar_.idle = idle;
}

// A warning page outranks the start page, which then stays due for a later call. After true,
// touches stay blocked until end_start_page or a session reset.
bool MirrorUi::begin_start_page() {
  std::lock_guard<std::mutex> lock(mu_);
  if (warning_showing_) {
    show_page_locked(images_.warning_page);
    return false;
  }
  if (!start_page_due_) return false;
  start_page_showing_ = true;
  show_page_locked(images_.start_page);
  return true;
}

void MirrorUi::end_start_page() {
  std::lock_guard<std::mutex> lock(mu_);
  start_page_due_ = false;
  if (!warning_showing_) show_handle_locked();
  start_page_showing_ = false;
}

void MirrorUi::warning_on() {
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded even when white-listed, so that set_white_listed(false) can bring the page up without
  // another warning_on.
  overspeed_ = true;
  if (warning_showing_ || white_listed_) return;
  warning_showing_ = true;
  bar_.animating = false;
  bar_.step = 0;
  show_page_locked(images_.warning_page);
}

void MirrorUi::warning_off() {
  std::lock_guard<std::mutex> lock(mu_);
  overspeed_ = false;
  if (!warning_showing_) return;
  warning_showing_ = false;
  show_handle_locked();
}

void MirrorUi::set_white_listed(bool allowed) {
  std::lock_guard<std::mutex> lock(mu_);
  white_listed_ = allowed;
  if (!overspeed_) return;
  if (warning_showing_ && white_listed_) {
    warning_showing_ = false;
    show_handle_locked();
  } else if (!warning_showing_ && !white_listed_) {
    warning_showing_ = true;
    bar_.animating = false;
    bar_.step = 0;
    show_page_locked(images_.warning_page);
  }
}

// The first call of a session gives 1, as session_reset puts the value back to 0.
int MirrorUi::toggle_landscape() {
  std::lock_guard<std::mutex> lock(mu_);
  landscape_toggle_ = landscape_toggle_ == 0 ? 1 : 0;
  return landscape_toggle_;
}

}  // namespace hu
