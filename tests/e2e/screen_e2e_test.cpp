// The head unit's screen end to end under an Xvfb of the test's own: the head unit runs in
// this process with the simulated phone (1080 x 1920 portrait) on a virtual bus, the HMI
// stand-in runs as a child process (HMI variant B, chosen by the configuration file), and
// the test looks at the mirror window from a third X client, as a person would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frontend/hu/hu_main.h"
#include "phonesim/key_log.h"
#include "phonesim/touch_log.h"
#include "tests/e2e/drawn_picture.h"
#include "tests/e2e/hu_with_phone.h"
#include "tests/e2e/line_process.h"
#include "tests/e2e/x_pointer.h"
#include "tests/support/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using phonesim::PhoneKey;
using phonesim::PhoneTouch;

constexpr int kTimeoutMs = 20000;
constexpr const char* kMirrorTitle = "QivMarloAssistant";
// The button bar: the collapsed handle is 90 x 68 at the left edge with its top at 206;
// open, the bar is 540 x 68 with six cells of 90, the third one the phone's home key.
constexpr int kBarCentreY = 206 + 34;
constexpr int kHandleX = 45, kHomeCellX = 180 + 45;

// What the frame-drawn hook looks for in the drawn window (on the presenter thread, read
// back after the swap) and what it found.
struct DrawnWatch {
  enum class Want { kNothing, kStampedPicture, kBarImage };
  std::mutex mu;  // guards every field
  Want want = Want::kNothing;
  e2e::BarImage bar;  // the image of the bar looked for
  std::optional<e2e::DrawnRect> picture;
  std::optional<phonesim::FrameStamp> stamp;
};

void watch_drawn(AmaVideoRender* render, int width, int height, void* context) {
  auto* watch = static_cast<DrawnWatch*>(context);
  std::lock_guard<std::mutex> lock(watch->mu);
  if (watch->want == DrawnWatch::Want::kStampedPicture) {
    auto rect = e2e::read_back(render, e2e::picture_viewport(width, height));
    auto stamp = rect ? e2e::decode_drawn_stamp(*rect) : std::nullopt;
    if (!stamp) return;
    watch->picture = std::move(rect);
    watch->stamp = stamp;
  } else if (watch->want != DrawnWatch::Want::kBarImage || !e2e::drawn_shows(render, watch->bar)) {
    return;
  }
  watch->want = DrawnWatch::Want::kNothing;
}

// The colour of the phone's test picture's moving bar in frame n, 8 bits per channel.
std::array<int, 3> bar_colour(uint32_t n) {
  const int r5 = static_cast<int>(n * 7 & 31), g6 = static_cast<int>((63 - n * 3 % 64) & 63),
            b5 = static_cast<int>(n * 5 & 31);
  return {r5 * 255 / 31, g6 * 255 / 63, b5 * 255 / 31};
}

bool near(const uint8_t* pixel, const std::array<int, 3>& rgb, int tolerance) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(pixel[c] - rgb[c]) > tolerance) return false;
  }
  return true;
}

bool has_touch(const std::vector<PhoneTouch>& touches, PhoneTouch::Kind kind, int x, int y) {
  for (const auto& t : touches) {
    if (t.kind == kind && t.x == x && t.y == y) return true;
  }
  return false;
}

size_t count_home(const std::vector<PhoneKey>& keys, bool pressed) {
  size_t n = 0;
  for (const auto& k : keys) n += k.key == PhoneKey::Key::kHome && k.pressed == pressed;
  return n;
}

class ScreenE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    KSLINK_REQUIRE_XVFB(xvfb_);
    dir_ = fs::temp_directory_path() / ("kslink_screen_e2e." + std::to_string(getpid()));
    fs::create_directories(dir_);
    const fs::path conf = dir_ / "kslink.conf";
    // Vehicle type other than V52: HMI variant B, window messages to "RadioCommWindow".
    std::ofstream(conf) << "[libforkslink]\nlog_path=" << (dir_ / "kslink.log").string()
                        << "\nlogPrint_Flag=1\n[certification]\nvehicle_type=V60\n";
    setenv("KSLINK_CONF", conf.c_str(), 1);
    setenv("KSLINK_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("KSLINK_ROOT", KSLINK_BITMAP_ROOT, 1);
    setenv("DISPLAY", xvfb_.display_name().c_str(), 1);
    setenv("KSLINK_WINDOW", "x11", 1);
    ASSERT_TRUE(hmi_.start(KSLINK_HMI_STANDIN, {"--variant", "B"}));
    ASSERT_TRUE(hmi_.wait_line("ready", kTimeoutMs)) << "the HMI stand-in did not start";
    pointer_ = std::make_unique<e2e::XPointer>(xvfb_.display_name());
    ASSERT_TRUE(pointer_->ok()) << "no X test extension on " << xvfb_.display_name();
  }

  void TearDown() override {
    hu_.stop();
    hmi_.send("quit");
    EXPECT_EQ(hmi_.stop(5000), 0) << "the HMI stand-in did not end by itself";
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Waits until the hook found what it was asked to look for.
  bool wait_drawn(DrawnWatch::Want want, e2e::BarImage bar = {}) {
    {
      std::lock_guard<std::mutex> lock(watch_.mu);
      watch_.want = want;
      watch_.bar = std::move(bar);
    }
    return kslink::test::eventually(
        [&] {
          std::lock_guard<std::mutex> lock(watch_.mu);
          return watch_.want == DrawnWatch::Want::kNothing;
        },
        kTimeoutMs);
  }

  // A press and release of the pointer's first button at (x, y) of the mirror window.
  void click(int x, int y) {
    ASSERT_TRUE(pointer_->press(window_, x, y));
    ASSERT_TRUE(pointer_->release(window_, x, y));
  }

  kslink::test::XvfbServer xvfb_{800, 480};
  fs::path dir_;
  e2e::LineProcess hmi_;
  DrawnWatch watch_;
  e2e::HeadUnitWithPhone hu_{
      {.phone = {.request_mirroring = true}, .on_drawn = watch_drawn, .context = &watch_}};
  std::unique_ptr<e2e::XPointer> pointer_;  // a client of the Xvfb, made once it runs
  uint64_t window_ = 0;
};

TEST_F(ScreenE2ETest, PhoneOnTheMirrorWindowWithTouchBarAndLinkOut) {
  ASSERT_TRUE(hu_.start(kTimeoutMs)) << "no frame drawn in the mirror window";
  phonesim::Phone& phone = hu_.phone();

  // The window appears, seen by another X client.
  ASSERT_TRUE(kslink::test::eventually(
      [&] { return (window_ = pointer_->find_window(kMirrorTitle)) != 0; }, kTimeoutMs));
  ASSERT_TRUE(kslink::test::eventually([&] { return pointer_->is_viewable(window_); }, kTimeoutMs));

  // A drawn frame is a frame the phone sent: its stamp decodes from the read-back picture,
  // the moving bar has that frame's colour and the gradient runs the picture's way.
  ASSERT_TRUE(wait_drawn(DrawnWatch::Want::kStampedPicture))
      << "no drawn picture carried the phone's stamp";
  {
    std::lock_guard<std::mutex> lock(watch_.mu);
    const e2e::DrawnRect& rect = *watch_.picture;
    EXPECT_EQ(rect.at.width, 270);
    EXPECT_EQ(rect.at.height, 480);
    EXPECT_LT(watch_.stamp->frame_number, phone.frames_sent());
    const auto bar = bar_colour(watch_.stamp->frame_number);
    int bar_rows = 0, gradient_rows = 0;
    // Below the stamp band (the top 2/64 of the picture), with a row for the blur at its edge.
    for (int y = rect.at.height * 2 / 64 + 1; y < rect.at.height; ++y) {
      const uint8_t* left = rect.pixel(4, y);
      const uint8_t* right = rect.pixel(rect.at.width - 5, y);
      bar_rows += near(left, bar, 12) && near(right, bar, 12);
      gradient_rows += left[0] < 40 && right[0] > 200 && left[1] == right[1];
    }
    EXPECT_GE(bar_rows, 8) << "the bar of frame " << watch_.stamp->frame_number;
    EXPECT_GE(gradient_rows, rect.at.height / 2);
  }

  // A press and release on the window reach the phone where the mapping puts them.
  const size_t touches_before = phone.touches().size();
  click(400, 240);
  ASSERT_TRUE(kslink::test::eventually([&] { return phone.touches().size() >= touches_before + 2; },
                                       kTimeoutMs));
  const auto touches = phone.touches();
  EXPECT_TRUE(has_touch(touches, PhoneTouch::Kind::kDown, 540, 960));
  EXPECT_TRUE(has_touch(touches, PhoneTouch::Kind::kUp, 540, 960));

  // Link in from the HMI: the start page, then the bar's handle; a tap on the handle opens
  // the bar, its home cell sends the phone's home key, and the HMI is asked for the click
  // sound.
  const e2e::BarImage handle = e2e::bar_image(false), open_bar = e2e::bar_image(true);
  ASSERT_FALSE(handle.rgba.empty() || open_bar.rgba.empty())
      << "no bar bitmaps below " << KSLINK_BITMAP_ROOT;
  ASSERT_TRUE(hmi_.send("link-in"));
  ASSERT_TRUE(wait_drawn(DrawnWatch::Want::kBarImage, handle)) << "no handle after link in";
  click(kHandleX, kBarCentreY);
  ASSERT_TRUE(wait_drawn(DrawnWatch::Want::kBarImage, open_bar)) << "the bar did not open";
  const auto keys_before = phone.keys();
  click(kHomeCellX, kBarCentreY);
  ASSERT_TRUE(kslink::test::eventually(
      [&] {
        const auto keys = phone.keys();
        return count_home(keys, true) > count_home(keys_before, true) &&
               count_home(keys, false) > count_home(keys_before, false);
      },
      kTimeoutMs))
      << "the home cell sent no home key";
  EXPECT_TRUE(hmi_.wait_line("message 4276", kTimeoutMs)) << "no click sound asked of the HMI";
  EXPECT_TRUE(hmi_.wait_line("message 4281", kTimeoutMs))
      << "the HMI never got the window's handle";
  EXPECT_TRUE(hmi_.wait_line("message 4277", kTimeoutMs))
      << "the HMI never heard mirroring started";

  // Link out from the HMI hides the window.
  ASSERT_TRUE(hmi_.send("link-out"));
  EXPECT_TRUE(kslink::test::eventually([&] { return !pointer_->is_viewable(window_); }, kTimeoutMs))
      << "the mirror window stayed mapped after link out";
}

}  // namespace
