// The button bar and the pages over the picture: hit test, touches on the bar, the
// animation frames, the drag, the move threshold and the warning page with the white list.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <string>

#include "frontend/hu/hu_overlay.h"

namespace hu {
namespace {

// Each image says which slot it is by its height (its width is the real one).
ImagePtr tagged(int width, int tag) {
  auto image = std::make_shared<Image>();
  image->width = width;
  image->height = tag;
  image->rgba.assign(4, 0);
  return image;
}

constexpr int kStartTag = 100, kWarningTag = 101;

class BarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OverlayImages images;
    for (int s = 0; s < kSlotCount; ++s) {
      const bool handle = s == kSlotHandle || s == kSlotHandlePressed;
      images.slots[static_cast<size_t>(s)] = tagged(handle ? kHandleWidth : kBarWidth, s);
    }
    images.start_page = tagged(kPageWidth, kStartTag);
    images.warning_page = tagged(kPageWidth, kWarningTag);
    ui.set_images(std::move(images), 800, 480);
    ui.session_reset();
    // Link in: the start page, then the collapsed handle.
    ASSERT_TRUE(ui.begin_start_page());
    ui.end_start_page();
  }

  // Draws one frame; the slot shown and the view's width.
  std::pair<int, int> frame(bool* opened = nullptr) {
    bool o = false;
    const Overlay ov = ui.frame_overlay(&o);
    if (opened != nullptr) *opened = o;
    return {ov.image ? ov.image->height : -1, ov.view_width};
  }

  void open_bar() {
    ASSERT_EQ(ui.touch_down(10, 220).kind, BarTouch::kBarPressed);
    ASSERT_EQ(ui.touch_up(10, 220).kind, BarTouch::kHandleTapped);
    for (int i = 0; i < kAnimationSteps; ++i) frame();
    ASSERT_TRUE(ui.bar_open());
  }

  MirrorUi ui;
};

TEST(BarHitTest, ButtonsAcrossTheOpenBar) {
  struct Case {
    int dx, dy, button;
  };
  const Case cases[] = {
      {0, 0, 7},    {89, 67, 7},  {90, 0, 3},   {179, 10, 3}, {180, 10, 2},
      {270, 10, 4}, {360, 10, 6}, {450, 10, 5}, {539, 67, 5}, {540, 10, 1},
      {10, 68, 1},  {-1, 10, 1},  {10, -1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bar_button_at(c.dx, c.dy), c.button) << c.dx << "," << c.dy;
  }
  // Each button has its own pressed image; none pressed is the plain bar.
  const int slots[] = {bar_pressed_slot(2), bar_pressed_slot(3), bar_pressed_slot(4),
                       bar_pressed_slot(5), bar_pressed_slot(6), bar_pressed_slot(7)};
  EXPECT_EQ(std::set<int>(std::begin(slots), std::end(slots)).size(), 6u);
  EXPECT_EQ(bar_pressed_slot(kNoButton), kSlotBar);
}

TEST_F(BarTest, TapOnTheHandleOpensTheBarInFourFrames) {
  EXPECT_EQ(frame(), std::make_pair(int{kSlotHandle}, kHandleWidth));
  EXPECT_EQ(ui.touch_down(10, 220).kind, BarTouch::kBarPressed);
  EXPECT_EQ(frame().first, kSlotHandlePressed);
  EXPECT_EQ(ui.touch_up(12, 222).kind, BarTouch::kHandleTapped);
  EXPECT_TRUE(ui.touches_blocked());
  bool opened = false;
  EXPECT_EQ(frame(&opened), std::make_pair(int{kSlotBlend1}, 90 + 112));
  EXPECT_EQ(frame(&opened), std::make_pair(int{kSlotBlend2}, 90 + 224));
  EXPECT_EQ(frame(&opened), std::make_pair(int{kSlotBlend3}, 90 + 336));
  EXPECT_FALSE(opened);
  EXPECT_EQ(frame(&opened), std::make_pair(int{kSlotBar}, kBarWidth));
  EXPECT_TRUE(opened);
  EXPECT_TRUE(ui.bar_open());
  EXPECT_FALSE(ui.touches_blocked());
  // y counts from the bottom: 480 - 68 - 206.
  EXPECT_EQ(ui.overlay().y, 206);

  // Closing runs the blend frames backwards; closing at once takes one frame.
  ui.start_closing(kAnimationSteps);
  EXPECT_EQ(frame().first, kSlotBlend3);
  EXPECT_EQ(frame().first, kSlotBlend2);
  EXPECT_EQ(frame().first, kSlotBlend1);
  EXPECT_EQ(frame(), std::make_pair(int{kSlotHandle}, kHandleWidth));
  EXPECT_FALSE(ui.bar_open());
  open_bar();
  ui.start_closing(1);
  EXPECT_EQ(frame(), std::make_pair(int{kSlotHandle}, kHandleWidth));
}

TEST_F(BarTest, DraggingTheHandleMovesItWithinTheWindowAndDoesNotOpen) {
  ASSERT_EQ(ui.touch_down(10, 220).kind, BarTouch::kBarPressed);
  EXPECT_EQ(ui.touch_move(10, 229).kind, BarTouch::kIgnored);  // under the threshold
  EXPECT_EQ(ui.touch_move(10, 260).kind, BarTouch::kBarMoved);
  EXPECT_EQ(ui.overlay().y, 480 - 68 - (206 + 40));
  EXPECT_EQ(ui.touch_move(10, 900).kind, BarTouch::kBarMoved);
  EXPECT_EQ(ui.overlay().y, 0);  // top kept at 480 - 68
  EXPECT_EQ(ui.touch_move(10, -900).kind, BarTouch::kBarMoved);
  EXPECT_EQ(ui.overlay().y, 480 - 68);  // top kept at 0
  EXPECT_EQ(ui.touch_up(10, -900).kind, BarTouch::kHandleDropped);
  EXPECT_FALSE(ui.bar_animating());
  EXPECT_EQ(frame().first, kSlotHandle);
  EXPECT_FALSE(ui.bar_open());
  // A tap where the handle now is opens it.
  EXPECT_EQ(ui.touch_down(5, 5).kind, BarTouch::kBarPressed);
  EXPECT_EQ(ui.touch_up(5, 5).kind, BarTouch::kHandleTapped);
}

TEST_F(BarTest, OpenBarShowsThePressedButtonAndReportsTheRelease) {
  open_bar();
  EXPECT_EQ(ui.touch_down(200, 230).kind, BarTouch::kBarPressed);  // button 2
  EXPECT_EQ(frame().first, bar_pressed_slot(2));
  const BarTouch moved = ui.touch_move(300, 230);  // onto button 4
  EXPECT_EQ(moved.kind, BarTouch::kBarPressed);
  EXPECT_EQ(moved.button, 4);
  EXPECT_EQ(frame().first, bar_pressed_slot(4));
  const BarTouch up = ui.touch_up(300, 230);
  EXPECT_EQ(up.kind, BarTouch::kBarReleased);
  EXPECT_EQ(up.button, 4);
  EXPECT_EQ(frame().first, kSlotBar);
  // Released off the bar's buttons: no button.
  ui.touch_down(530, 230);
  EXPECT_EQ(ui.touch_up(530, 300).button, kNoButton);
}

TEST_F(BarTest, PhoneTouchesCountOnlyFromTenPixels) {
  EXPECT_EQ(ui.touch_down(400, 240).kind, BarTouch::kPhone);
  EXPECT_EQ(ui.touch_move(409, 249).kind, BarTouch::kIgnored);
  // The ignored move left the reference at (400, 240).
  EXPECT_EQ(ui.touch_move(410, 240).kind, BarTouch::kPhone);
  EXPECT_EQ(ui.touch_move(419, 240).kind, BarTouch::kIgnored);
  EXPECT_EQ(ui.touch_move(410, 250).kind, BarTouch::kPhone);
  EXPECT_EQ(ui.touch_up(410, 250).kind, BarTouch::kPhone);
}

TEST_F(BarTest, WarningPageCoversEverythingUnlessTheAppIsWhiteListed) {
  ui.touch_down(10, 220);
  ui.touch_up(10, 220);  // the bar starts opening
  ui.warning_on();
  EXPECT_TRUE(ui.warning_page_showing());
  EXPECT_TRUE(ui.touches_blocked());
  EXPECT_FALSE(ui.bar_animating());  // the page drops the animation
  EXPECT_EQ(frame(), std::make_pair(kWarningTag, kPageWidth));
  EXPECT_EQ(frame().first, kWarningTag);  // no animation runs under it

  ui.set_white_listed(true);
  EXPECT_FALSE(ui.warning_page_showing());
  EXPECT_EQ(frame().first, kSlotHandle);
  ui.set_white_listed(false);
  EXPECT_EQ(frame().first, kWarningTag);
  ui.warning_off();
  EXPECT_FALSE(ui.touches_blocked());
  EXPECT_EQ(frame().first, kSlotHandle);

  // Not overspeeding: the white list alone shows no page; a white-listed app is spared it.
  ui.set_white_listed(false);
  EXPECT_FALSE(ui.warning_page_showing());
  ui.set_white_listed(true);
  ui.warning_on();
  EXPECT_FALSE(ui.warning_page_showing());
}

TEST_F(BarTest, LinkInWithTheWarningPageShowsNoStartPageAndTheStartPageComesOnce) {
  ui.session_reset();
  ui.warning_on();
  EXPECT_FALSE(ui.begin_start_page());
  EXPECT_EQ(frame().first, kWarningTag);
  ui.warning_off();
  ui.session_reset();
  EXPECT_TRUE(ui.begin_start_page());
  EXPECT_TRUE(ui.touches_blocked());
  EXPECT_EQ(frame(), std::make_pair(kStartTag, kPageWidth));
  ui.end_start_page();
  EXPECT_FALSE(ui.begin_start_page());  // once per session
}

// On a screen of any size the pages cover the whole window, so that nothing of the
// phone's picture shows beside them; the bar stays within a window that was made smaller.
TEST_F(BarTest, PagesCoverTheWholeWindowOnEveryScreenSize) {
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1280, 720}, Size{800, 480}, Size{1024, 600}, Size{400, 240}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    ui.set_window_size(size.width, size.height);
    ui.session_reset();
    ASSERT_TRUE(ui.begin_start_page());
    Overlay ov = ui.overlay();
    EXPECT_EQ(ov.image->height, kStartTag);
    EXPECT_EQ((std::array{ov.x, ov.y, ov.view_width, ov.view_height}),
              (std::array{0, 0, size.width, size.height}));
    ui.end_start_page();
    ui.warning_on();
    ov = ui.overlay();
    EXPECT_EQ(ov.image->height, kWarningTag);
    EXPECT_EQ((std::array{ov.x, ov.y, ov.view_width, ov.view_height}),
              (std::array{0, 0, size.width, size.height}));
    ui.warning_off();
  }
  // A page on screen follows a resize.
  ui.warning_on();
  ui.set_window_size(1280, 720);
  EXPECT_EQ(ui.overlay().view_width, 1280);
  EXPECT_EQ(ui.overlay().view_height, 720);
  ui.warning_off();
  // The handle at its start (top 206) in a window of 240 rows moves up to fit.
  ui.set_window_size(400, 240);
  EXPECT_EQ(ui.overlay().image->height, kSlotHandle);
  EXPECT_EQ(ui.overlay().y, 0);
  ASSERT_EQ(ui.touch_down(10, 240 - 68 + 5).kind, BarTouch::kBarPressed);
}

}  // namespace
}  // namespace hu
