// What the mirror window draws over the phone's picture: the button bar (a collapsed
// handle that slides open into six buttons), the start page and the warning page. One
// object holds the images, the overlay handed to every draw, the bar's state and the
// pages' flags under one small mutex, because the window thread (touches), the presenter
// (animation, draw), the button, idle and page threads all change or read them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace hu {

// An RGBA image, rows top down. Images are never changed once made; the overlay and the
// frame handler share them, so that a window ending while a frame is drawn frees nothing
// that the draw still reads.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
using ImagePtr = std::shared_ptr<const Image>;

// Image slots of the bar (the numbers of the bitmap table).
enum Slot {
  kSlotHandle = 0,
  kSlotBlend1 = 1,
  kSlotBlend2 = 2,
  kSlotBlend3 = 3,
  kSlotBar = 4,
  kSlotHandlePressed = 5,
  kSlotCount = 12,
};

struct OverlayImages {
  std::array<ImagePtr, kSlotCount> slots;
  ImagePtr start_page, warning_page;
};

constexpr int kHandleWidth = 90;
constexpr int kBarWidth = 540;
constexpr int kBarHeight = 68;
constexpr int kBarStartTop = 206;
constexpr int kPageWidth = 800;
constexpr int kPageHeight = 480;
constexpr int kAnimationSteps = 4;
constexpr int kMoveThreshold = 10;  // pixels in x or y before a move counts

// Buttons of the open bar: 1 none, 2 home, 3 menu, 4 back, 5 to the head unit, 6
// landscape, 7 close.
constexpr int kNoButton = 1;
// The button under (dx, dy), relative to the open bar's left and top.
int bar_button_at(int dx, int dy);
// The image slot of the open bar with that button shown pressed (slot 4 for none).
int bar_pressed_slot(int button);

// The overlay as the renderer takes it; y counts from the bottom of the window.
struct Overlay {
  ImagePtr image;  // null: no overlay
  int view_width = 0, view_height = 0, x = 0, y = 0;
};

// What a touch on the window means for the bar (the caller acts on it outside the lock).
struct BarTouch {
  enum Kind {
    kPhone,         // not a bar touch: map it and send it to the phone
    kIgnored,       // below the move threshold, or a stray point during a bar touch
    kBarPressed,    // a button (or the handle) shown pressed: brief feedback pause
    kBarMoved,      // the handle was dragged
    kBarReleased,   // released on the open bar over `button`
    kHandleTapped,  // released on the handle without a drag: the bar starts opening
    kHandleDropped  // released after a drag
  };
  Kind kind = kPhone;
  int button = kNoButton;
};

class MirrorUi {
 public:
  // Images made at window start-up, and the window's size: the pages cover the whole
  // window (scaled to it), the overlay's y counts from its bottom.
  void set_images(OverlayImages images, int window_width, int window_height);
  // The window was resized: a page shown is scaled to the new size, the bar keeps its top
  // within the window.
  void set_window_size(int window_width, int window_height);
  void clear_images();
  // Everything as at process start (images kept).
  void reset();
  // Session start: collapsed bar at its start position, overlay off, no page showing, a
  // start page due, landscape toggle 0. The overspeed and white-list flags stay.
  void session_reset();

  // The presenter's step: advances the bar's animation by one step (not while the warning
  // page shows) and copies the overlay out. *opened is set when this step opened the bar.
  Overlay frame_overlay(bool* opened);
  Overlay overlay() const;

  // True while a page or the bar's animation is on screen: touches are ignored then.
  bool touches_blocked() const;
  bool bar_open() const;
  bool bar_animating() const;
  bool start_page_showing() const;
  bool warning_page_showing() const;

  BarTouch touch_down(int x, int y);
  BarTouch touch_move(int x, int y);
  BarTouch touch_up(int x, int y);
  // A touch whose release came while a page or the animation was on screen: the bar
  // forgets it, so that the next touch starts afresh.
  void cancel_touch();

  // Starts closing the bar in `steps` steps (1: closes at once); nothing unless it is open.
  // (A tap on the handle starts the opening, in touch_up.)
  void start_closing(int steps);
  void mark_idle(bool idle);

  // Link in: true when a start page was due and is now shown (false when the warning page
  // shows instead, which is then set up again).
  bool begin_start_page();
  // Whether the next begin_start_page() would show the start page (the warning page aside).
  bool start_page_due() const;
  // The start page is done: unless the warning page shows, the collapsed handle replaces it.
  void end_start_page();

  void warning_on();
  void warning_off();
  void set_white_listed(bool allowed);
  bool white_listed() const;

  // Flips the landscape toggle; the new state (1 after 0, 0 after 1).
  int toggle_landscape();

 private:
  struct Bar {
    bool open = false;
    bool animating = false;
    bool opening = false;
    int step = 0, steps = kAnimationSteps;
    int delta_width = 0, delta_height = 0;
    int view_width = kHandleWidth, view_height = kBarHeight;
    int left = 0, top = kBarStartTop;
    bool touch_on_bar = false;
    bool dragged = false;
    int pressed = kNoButton;
    bool idle = true;
  };
  void show_image_locked(const ImagePtr& image, int view_width, int view_height);
  void show_handle_locked();
  void show_page_locked(const ImagePtr& page);
  void place_locked();
  const ImagePtr& slot(int s) const { return images_.slots[static_cast<size_t>(s)]; }

  mutable std::mutex mu_;  // guards every field below
  OverlayImages images_;
  int window_width_ = kPageWidth, window_height_ = kPageHeight;
  Overlay overlay_;
  bool bar_shown_ = false;  // the overlay is the handle or the bar (not a page, not off)
  Bar bar_;
  int last_x_ = 0, last_y_ = 0;  // the last touch position that counted
  bool start_page_due_ = true;
  bool start_page_showing_ = false;
  bool warning_showing_ = false;
  bool overspeed_ = false;
  bool white_listed_ = false;
  int landscape_toggle_ = 0;
};

}  // namespace hu
