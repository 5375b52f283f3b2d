// The mirror window under an Xvfb of the test's own, as a person and a window manager would
// meet it: a phone turned to landscape by the bar's landscape button, the window closed and
// started again, the window resized by another client, and the warning page on a screen
// larger than the head unit's. The head unit runs in this process with the simulated phone
// (1080 x 1920, portrait when not turned); the test looks from a separate X client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frontend/hu/hu_main.h"
#include "frontend/hu/hu_state.h"
#include "frontend/hu/hu_touch_map.h"
#include "phonesim/touch_log.h"
#include "platform/named_event.h"
#include "tests/e2e/drawn_picture.h"
#include "tests/e2e/hu_with_phone.h"
#include "tests/e2e/x_pointer.h"
#include "tests/support/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using kslink::test::eventually;
using phonesim::PhoneTouch;

constexpr int kTimeoutMs = 20000;
constexpr const char* kMirrorTitle = "QivMarloAssistant";
// The button bar's handle (90 x 68, top 206) and, open, its landscape cell (the fifth).
constexpr int kBarCentreY = 206 + 34;
constexpr int kHandleX = 45, kLandscapeCellX = 360 + 45;

// A condition on the drawn window, checked on the presenter thread after each swap.
struct DrawnCheck {
  std::mutex mu;  // guards every field
  std::function<bool(AmaVideoRender*, int width, int height)> check;
  bool met = false;
};

void check_drawn(AmaVideoRender* render, int width, int height, void* context) {
  auto* watch = static_cast<DrawnCheck*>(context);
  std::lock_guard<std::mutex> lock(watch->mu);
  if (watch->check && !watch->met) watch->met = watch->check(render, width, height);
}

// The drawn window's pixel (x, y from the top), {r, g, b}.
std::optional<std::array<int, 3>> drawn_pixel(AmaVideoRender* render, int height, int x, int y) {
  const auto rect = e2e::read_back(render, {x, height - 1 - y, 1, 1});
  if (!rect) return std::nullopt;
  return std::array<int, 3>{rect->rgba[0], rect->rgba[1], rect->rgba[2]};
}

class ScreenWindowTest : public ::testing::Test {
 protected:
  explicit ScreenWindowTest(int width = 800, int height = 480) : xvfb_(width, height) {}

  void SetUp() override {
    KSLINK_REQUIRE_XVFB(xvfb_);
    dir_ = fs::temp_directory_path() /
           ("kslink_screen_window." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    const fs::path conf = dir_ / "kslink.conf";
    std::ofstream(conf) << "[libforkslink]\nlog_path=" << (dir_ / "kslink.log").string()
                        << "\nlogPrint_Flag=1\n";
    setenv("KSLINK_CONF", conf.c_str(), 1);
    setenv("KSLINK_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("KSLINK_ROOT", KSLINK_BITMAP_ROOT, 1);
    setenv("DISPLAY", xvfb_.display_name().c_str(), 1);
    setenv("KSLINK_WINDOW", "x11", 1);
    hu::state().timings.start_page_extra_ms = 50;
    pointer_ = std::make_unique<e2e::XPointer>(xvfb_.display_name());
    ASSERT_TRUE(pointer_->ok()) << "no X test extension on " << xvfb_.display_name();
    ASSERT_TRUE(hu_.start(kTimeoutMs)) << "no frame drawn in the mirror window";
    ASSERT_TRUE(eventually([&] { return (window_ = viewable_mirror_window()) != 0; }, kTimeoutMs));
  }

  void TearDown() override {
    hu_.stop();
    hu::state().timings.start_page_extra_ms = 3000;
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }

  uint64_t viewable_mirror_window() {
    const uint64_t window = pointer_->find_window(kMirrorTitle);
    return window != 0 && pointer_->is_viewable(window) ? window : 0;
  }

  // Waits until a drawn frame meets the check.
  bool wait_drawn(std::function<bool(AmaVideoRender*, int, int)> check) {
    {
      std::lock_guard<std::mutex> lock(watch_.mu);
      watch_.check = std::move(check);
      watch_.met = false;
    }
    const bool met = eventually(
        [&] {
          std::lock_guard<std::mutex> lock(watch_.mu);
          return watch_.met;
        },
        kTimeoutMs);
    std::lock_guard<std::mutex> lock(watch_.mu);
    watch_.check = nullptr;
    return met;
  }

  // A drawn frame whose picture is upright: the phone's stamp decodes from it.
  bool wait_upright_picture(AmaViewport* at = nullptr) {
    return wait_drawn([at](AmaVideoRender* render, int width, int height) {
      const AmaViewport vp = e2e::picture_viewport(width, height);
      const auto rect = e2e::read_back(render, vp);
      if (!rect || !e2e::decode_drawn_stamp(*rect)) return false;
      if (at != nullptr) *at = vp;
      return true;
    });
  }

  void click(int x, int y) {
    ASSERT_TRUE(pointer_->press(window_, x, y));
    ASSERT_TRUE(pointer_->release(window_, x, y));
  }

  // Waits until the phone has a touch of that kind within a pixel or two of (x, y) (HID
  // reports carry the position in the device's own units).
  bool wait_touch(PhoneTouch::Kind kind, int x, int y) {
    return eventually(
        [&] {
          for (const PhoneTouch& t : hu_.phone().touches()) {
            if (t.kind == kind && std::abs(t.x - x) <= 2 && std::abs(t.y - y) <= 2) return true;
          }
          return false;
        },
        kTimeoutMs);
  }

  kslink::test::XvfbServer xvfb_;
  fs::path dir_;
  DrawnCheck watch_;
  e2e::HeadUnitWithPhone hu_{
      {.phone = {.request_mirroring = true}, .on_drawn = check_drawn, .context = &watch_}};
  std::unique_ptr<e2e::XPointer> pointer_;
  uint64_t window_ = 0;
};

// The bar's landscape button turns the phone; its picture comes in portrait frames with
// the landscape picture turned inside, and the head unit shows it upright, letterboxed as
// a landscape screen. A click on the picture reaches the phone in its own (portrait)
// coordinates, and the phone's marker for it shows where the click was.
TEST_F(ScreenWindowTest, TurnedPhoneIsUprightAndATouchLandsWhereItWasMade) {
  phonesim::Phone& phone = hu_.phone();
  ASSERT_TRUE(hu_window_system()->post_message(hu_mirror_window(), hu::kMsgLinkControl, 4, 0));
  ASSERT_TRUE(wait_drawn([handle = e2e::bar_image(false)](AmaVideoRender* render, int, int) {
    return e2e::drawn_shows(render, handle);
  })) << "no handle after link in";
  click(kHandleX, kBarCentreY);
  ASSERT_TRUE(wait_drawn([bar = e2e::bar_image(true)](AmaVideoRender* render, int, int) {
    return e2e::drawn_shows(render, bar);
  })) << "the bar did not open";
  click(kLandscapeCellX, kBarCentreY);
  ASSERT_TRUE(eventually([&] { return phone.orientation() == 90; }, kTimeoutMs))
      << "the landscape button did not turn the phone";

  AmaViewport at;
  ASSERT_TRUE(wait_drawn([&at](AmaVideoRender* render, int width, int height) {
    uint32_t orientation = 0;
    kl_get_video_info(nullptr, nullptr, nullptr, nullptr, &orientation, nullptr);
    if (orientation != 90) return false;
    const AmaViewport vp = e2e::picture_viewport(width, height);
    const auto rect = e2e::read_back(render, vp);
    if (!rect || !e2e::decode_drawn_stamp(*rect)) return false;
    at = vp;
    return true;
  })) << "no upright landscape picture drawn";
  EXPECT_EQ((std::array{at.x, at.y, at.width, at.height}), (std::array{0, 15, 800, 450}));

  // A click right of the open bar: 1920 x 1080 as the picture shows it, 1080 x 1920 for
  // the phone, which is turned: the picture's x runs down the phone's screen.
  const int x = 600, y = 100;
  int px = 0, py = 0;
  hu::TouchGeometry g;
  g.screen_width = 1920;
  g.screen_height = 1080;
  g.orientation = 90;
  g.direction = 1;
  ASSERT_TRUE(hu::map_window_point(g, x, y, &px, &py));
  EXPECT_EQ((std::array{px, py}), (std::array{1080 - (y - 15) * 1080 / 450, x * 1920 / 800}));
  click(x, y);
  ASSERT_TRUE(wait_touch(PhoneTouch::Kind::kDown, px, py)) << "not at (" << px << ", " << py << ")";
  ASSERT_TRUE(wait_touch(PhoneTouch::Kind::kUp, px, py));
  // The phone draws a blue marker where the finger was lifted: upright, under the click.
  EXPECT_TRUE(wait_drawn([x, y](AmaVideoRender* render, int, int height) {
    const auto rgb = drawn_pixel(render, height, x, y);
    return rgb && (*rgb)[2] > 200 && (*rgb)[0] < 60 && (*rgb)[1] < 60;
  })) << "the phone's marker is not where the click was";
}

// Closed (as a window manager asks) and started again: the new window is shown and the
// phone's picture is drawn into it, as another X client sees.
TEST_F(ScreenWindowTest, WindowStartedAgainShowsThePhone) {
  ASSERT_TRUE(pointer_->ask_to_close(window_));
  ASSERT_TRUE(eventually([] { return hu_mirror_window() == 0; }, kTimeoutMs));
  ASSERT_EQ(CreareHUWindow(), 1);
  uint64_t again = 0;
  ASSERT_TRUE(eventually([&] { return (again = viewable_mirror_window()) != 0; }, kTimeoutMs))
      << "the new window was never shown";
  EXPECT_NE(again, window_);
  // The picture's centre column is the phone's gradient, never black.
  EXPECT_TRUE(eventually(
      [&] {
        std::array<uint8_t, 3> rgb{};
        return pointer_->pixel(again, 400, 300, &rgb) && (rgb[0] | rgb[1] | rgb[2]) > 40;
      },
      kTimeoutMs))
      << "nothing drawn in the new window";
}

// Resized by another client: the picture is fitted to the new size and a click near the
// window's centre reaches the phone near its centre.
TEST_F(ScreenWindowTest, ResizedWindowIsDrawnAndTouchedAtItsNewSize) {
  ASSERT_TRUE(pointer_->resize(window_, 400, 240));
  AmaViewport at;
  ASSERT_TRUE(eventually(
      [] {
        return hu::state().window_width.load() == 400 && hu::state().window_height.load() == 240;
      },
      kTimeoutMs));
  ASSERT_TRUE(wait_upright_picture(&at)) << "no picture drawn at the new size";
  EXPECT_EQ((std::array{at.x, at.y, at.width, at.height}), (std::array{132, 0, 135, 240}));
  // (200, 120) is 68 pixels into the 135 wide picture: 544 of the phone's 1080.
  click(200, 120);
  EXPECT_TRUE(wait_touch(PhoneTouch::Kind::kDown, 544, 960));
  EXPECT_TRUE(wait_touch(PhoneTouch::Kind::kUp, 544, 960));
}

class LargeScreenTest : public ScreenWindowTest {
 protected:
  LargeScreenTest() : ScreenWindowTest(1280, 720) {}
};

// On a screen larger than the head unit's the warning page still covers the whole window:
// nothing of the phone's picture shows beside it.
TEST_F(LargeScreenTest, WarningPageCoversTheWholeWindow) {
  ASSERT_TRUE(platform::signal_named_event("MarloLink_International_Warning_ON"));
  hu::Bitmap24 bitmap;
  ASSERT_TRUE(hu::grab(platform::fixed_path("\\MarloLink\\warningpage.bmp"), &bitmap));
  const std::vector<uint8_t> page = hu::bitmap_to_rgba(bitmap, nullptr, 0, 800, 480);
  // The page scaled to 1280 x 720: window point (x, y) shows the page's (x / 1.6, y / 1.5).
  EXPECT_TRUE(wait_drawn([&page](AmaVideoRender* render, int width, int height) {
    if (width != 1280 || height != 720) return false;
    const auto window = e2e::read_back(render, {0, 0, width, height});
    if (!window) return false;
    int matching = 0, points = 0;
    for (int y = 20; y < height; y += 50) {
      for (int x = 20; x < width; x += 50) {
        const uint8_t* rgb = window->pixel(x, y);
        const uint8_t* want =
            page.data() +
            (static_cast<size_t>(y * 480 / 720) * 800 + static_cast<size_t>(x * 800 / 1280)) * 4;
        bool same = true;
        for (int c = 0; c < 3; ++c) same = same && std::abs(rgb[c] - want[c]) <= 48;
        matching += same;
        ++points;
      }
    }
    return matching * 10 >= points * 9;  // edges of the page's drawing blur a little
  })) << "the warning page does not cover the window";
}

}  // namespace
