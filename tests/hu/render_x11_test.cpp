// Frames drawn into an X11 window of a private Xvfb and read back after the swap, from the
// preserved back buffer and from the copy kept where the back buffer is not preserved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/ama_video_render_egl.h"
#include "tests/hu/render_test_support.h"
#include "tests/support/xvfb_server.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using namespace render_test;

constexpr int kWidth = 320, kHeight = 240;

struct WindowCase {
  const char* name;
  int bits_per_pixel;  // 16: the depth-16 list on a 24-bit server
  bool force_copy;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
const WindowCase kWindowCases[] = {{"preserved16", 16, false}, {"copy32", 32, true}};

class RenderX11 : public ::testing::TestWithParam<WindowCase> {
 protected:
  void SetUp() override {
    KSLINK_REQUIRE_XVFB(xvfb_);
    display_ = XOpenDisplay(xvfb_.display_name().c_str());
    ASSERT_NE(display_, nullptr);
    window_ =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, 0, 0);
    XMapWindow(display_, window_);
    XSync(display_, False);
    ama_egl_set_test_options({.force_copy = GetParam().force_copy});
    ama_video_render_set_native_window(window_, display_, GetParam().bits_per_pixel, kWidth,
                                       kHeight);
    render_ = ama_video_render_create(AMA_RENDER_TYPE_GLESV2);
    ASSERT_EQ(ama_video_render_connect(render_, 0, 0), 0);
  }
  void TearDown() override {
    ama_video_render_destroy(render_);
    if (display_ != nullptr) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }

  kslink::test::XvfbServer xvfb_{640, 480};
  Display* display_ = nullptr;
  Window window_ = 0;
  AmaVideoRender* render_ = nullptr;
};

TEST_P(RenderX11, ReadsBackWhatTheLastSwapShowed) {
  const std::vector<uint8_t> picture = quadrant_picture(AMA_FORMAT_RGB565, 40, 30);
  const std::vector<uint16_t> green = plain_565(8, 8, kGreen);
  for (int degrees : {0, 90}) {
    ama_video_render_draw(render_, AMA_FORMAT_RGB565, 8, 8, 1080, 1920, 0, 0, 1, green.data(), 0, 0,
                          0, 0, 0, 0, 0, nullptr);
    ama_video_render_draw(render_, AMA_FORMAT_RGB565, 40, 30, 1080, 1920, degrees, 0, 1,
                          picture.data(), 0, 0, 0, 0, 0, 0, 0, nullptr);
    const DrawnWindow w(render_, kWidth, kHeight);
    ASSERT_EQ(w.result(), 0);
    expect_quarters(quarters_of(w, 0, 0, kWidth, kHeight),
                    degrees == 0 ? Quarters{kRed, kGreen, kBlue, kWhite}
                                 : Quarters{kBlue, kRed, kWhite, kGreen});

    // A part of the window reads as the same pixels; a part beyond its edge reads what is
    // inside.
    for (const AmaViewport& part : {AmaViewport{70, 50, 9, 7}, AmaViewport{kWidth - 4, 0, 8, 2}}) {
      std::vector<uint8_t> rgba(static_cast<size_t>(part.width) * part.height * 4);
      ASSERT_EQ(
          ama_video_render_read_back(render_, part.x, part.y, part.width, part.height, rgba.data()),
          0);
      for (int y = 0; y < part.height; ++y) {
        for (int x = 0; x < part.width && part.x + x < kWidth; ++x) {
          const uint8_t* p = &rgba[(static_cast<size_t>(y) * part.width + x) * 4];
          ASSERT_EQ((Rgb{p[0], p[1], p[2]}), w.at(part.x + x, kHeight - 1 - (part.y + y)))
              << "at " << part.x + x << "," << part.y + y;
        }
      }
    }
  }
}

// A renderer whose context was only released (mode 1) and then destroyed gives its surface
// up: the next renderer sets one up on the same window.
TEST_P(RenderX11, DestroyAfterReleaseFreesTheWindow) {
  ASSERT_EQ(ama_video_render_disconnect(render_, 1), 0);
  ama_video_render_destroy(render_);
  render_ = ama_video_render_create(AMA_RENDER_TYPE_GLESV2);
  ASSERT_EQ(ama_video_render_connect(render_, 0, 0), 0);
  const std::vector<uint16_t> blue = plain_565(8, 8, kBlue);
  ama_video_render_draw(render_, AMA_FORMAT_RGB565, 8, 8, 1080, 1920, 0, 0, 1, blue.data(), 0, 0, 0,
                        0, 0, 0, 0, nullptr);
  EXPECT_EQ(DrawnWindow(render_, kWidth, kHeight).at(kWidth / 2, kHeight / 2), kBlue);
}

// A renderer drawn after its full disconnect draws nothing, even while another renderer's
// context is current on the thread: that one's picture and read-back stay as they were.
TEST_P(RenderX11, DisconnectedRendererDrawsNothing) {
  ASSERT_EQ(ama_video_render_disconnect(render_, 0), 0);
  AmaVideoRender* other = ama_video_render_create(AMA_RENDER_TYPE_GLESV2);
  ASSERT_EQ(ama_video_render_connect(other, 0, 0), 0);
  const std::vector<uint16_t> green = plain_565(8, 8, kGreen);
  ama_video_render_draw(other, AMA_FORMAT_RGB565, 8, 8, 1080, 1920, 0, 0, 1, green.data(), 0, 0, 0,
                        0, 0, 0, 0, nullptr);
  const std::vector<uint16_t> red = plain_565(4, 4, kRed);
  EXPECT_EQ(ama_video_render_draw(render_, AMA_FORMAT_RGB565, 4, 4, 1080, 1920, 0, 0, 1, red.data(),
                                  0, 0, 0, 0, 0, 0, 0, nullptr),
            0);
  EXPECT_EQ(ama_video_render_counters(render_).picture_specified, 0u);
  EXPECT_EQ(DrawnWindow(other, kWidth, kHeight).at(kWidth / 2, kHeight / 2), kGreen);
  // The same size again is an update in place of the other renderer's own texture.
  ama_video_render_draw(other, AMA_FORMAT_RGB565, 8, 8, 1080, 1920, 0, 0, 1, green.data(), 0, 0, 0,
                        0, 0, 0, 0, nullptr);
  EXPECT_EQ(DrawnWindow(other, kWidth, kHeight).at(kWidth / 2, kHeight / 2), kGreen);
  ama_video_render_destroy(other);
}

INSTANTIATE_TEST_SUITE_P(Windows, RenderX11, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
