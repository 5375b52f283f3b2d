// Frames drawn off screen (llvmpipe) and read back: placement, rotation, bars, overlay
// blending, the texture cache and the connect and disconnect modes.
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/ama_video_render_backend.h"
#include "frontend/hu/ama_video_render_egl.h"
#include "tests/hu/render_test_support.h"

namespace {

using namespace render_test;

constexpr int kWidth = 800, kHeight = 480;

// The two off-screen targets: a 16-bit pbuffer (the depth-16 list the mirror window asks
// for) and a configless context drawing into an RGBA framebuffer object.
struct Target {
  const char* name;
  int bits_per_pixel;
  bool configless;
};
const Target kTargets[] = {{"pbuffer16", 16, false}, {"framebuffer", 32, true}};
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class RenderDraw : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    ama_egl_set_test_options({.force_configless = GetParam().configless});
    ama_video_render_set_native_window(0, nullptr, GetParam().bits_per_pixel, kWidth, kHeight);
    render_ = ama_video_render_create(AMA_RENDER_TYPE_GLESV2);
    ASSERT_NE(render_, nullptr);
    ASSERT_EQ(ama_video_render_connect(render_, 0, 0), 0);
  }
  void TearDown() override { ama_video_render_destroy(render_); }

  // A picture without overlay.
  void draw(int format, int width, int height, const void* data, int degrees = 0, int stretch = 1,
            int content_width = 1080, int content_height = 1920, int direction = 0) {
    ama_video_render_draw(render_, format, width, height, content_width, content_height, degrees,
                          direction, stretch, data, 0, 0, 0, 0, 0, 0, 0, nullptr);
  }
  void draw_with_overlay(const std::vector<uint16_t>& picture, int degrees,
                         const std::vector<uint8_t>& overlay, int overlay_size, int x, int y,
                         int view_width, int view_height) {
    ama_video_render_draw(render_, AMA_FORMAT_RGB565, 16, 16, 1080, 1920, degrees, 0, 1,
                          picture.data(), AMA_FORMAT_RGBA8888, overlay_size, overlay_size,
                          view_width, view_height, x, y, overlay.data());
  }
  DrawnWindow window() const { return DrawnWindow(render_, kWidth, kHeight); }

  AmaVideoRender* render_ = nullptr;
};

// The picture turns clockwise by the degrees; bars outside a kept aspect ratio are black.
struct PlacementCase {
  const char* name;
  int format, width, height;  // odd widths: rows not aligned to 4 bytes
  int degrees, stretch;
  Quarters expected;
};
const PlacementCase kPlacementCases[] = {
    {"565 0", AMA_FORMAT_RGB565, 33, 21, 0, 1, {kRed, kGreen, kBlue, kWhite}},
    {"565 90", AMA_FORMAT_RGB565, 33, 21, 90, 1, {kBlue, kRed, kWhite, kGreen}},
    {"565 180", AMA_FORMAT_RGB565, 33, 21, 180, 1, {kWhite, kBlue, kGreen, kRed}},
    {"565 270", AMA_FORMAT_RGB565, 33, 21, 270, 1, {kGreen, kWhite, kRed, kBlue}},
    {"888 0", AMA_FORMAT_RGB888, 33, 21, 0, 1, {kRed, kGreen, kBlue, kWhite}},
    {"888 even", AMA_FORMAT_RGB888, 34, 22, 90, 1, {kBlue, kRed, kWhite, kGreen}},
    {"565 letterboxed", AMA_FORMAT_RGB565, 54, 96, 0, 0, {kRed, kGreen, kBlue, kWhite}},
    {"565 letterboxed 180", AMA_FORMAT_RGB565, 54, 96, 180, 0, {kWhite, kBlue, kGreen, kRed}},
};

TEST_P(RenderDraw, PlacesAndTurnsThePicture) {
  for (const PlacementCase& c : kPlacementCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> picture = quadrant_picture(c.format, c.width, c.height);
    draw(c.format, c.width, c.height, picture.data(), c.degrees, c.stretch);
    const DrawnWindow w = window();
    ASSERT_EQ(w.result(), 0);
    // A portrait 1080 x 1920 screen fills (265, 0, 270, 480) when the ratio is kept.
    const AmaViewport v =
        c.stretch ? AmaViewport{0, 0, kWidth, kHeight} : AmaViewport{265, 0, 270, kHeight};
    expect_quarters(quarters_of(w, v.x, v.y, v.width, v.height), c.expected);
    if (!c.stretch) {
      for (int x : {0, 132, 264, 535, 660, 799}) {
        EXPECT_EQ(w.at(x, 240), kBlack) << "bar at x " << x;
      }
      EXPECT_NE(w.at(265, 240), kBlack);
      EXPECT_NE(w.at(534, 240), kBlack);
    }
  }
}

// The overlay is blended by its alpha over the picture, unturned, in its own viewport whose y
// counts from the bottom of the window.
TEST_P(RenderDraw, BlendsTheOverlayUnturnedInItsViewport) {
  const std::vector<uint16_t> red = plain_565(16, 16, kRed);
  // Top half opaque green, bottom half blue at alpha 128.
  constexpr int kSize = 8;
  std::vector<uint8_t> overlay;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      if (y < kSize / 2) {
        overlay.insert(overlay.end(), {0, 255, 0, 255});
      } else {
        overlay.insert(overlay.end(), {0, 0, 255, 128});
      }
    }
  }
  draw_with_overlay(red, 90, overlay, kSize, 100, 50, 200, 100);
  const DrawnWindow w = window();
  // The overlay's viewport is x 100..299 and, from the top, y 330..429.
  EXPECT_PRED3(near, w.at(200, 350), kGreen, 10) << w.at(200, 350);
  const Rgb half{127, 0, 128};
  EXPECT_PRED3(near, w.at(200, 410), half, 10) << w.at(200, 410);
  EXPECT_EQ(w.at(90, 400), kRed);
  EXPECT_EQ(w.at(310, 400), kRed);
  EXPECT_EQ(w.at(200, 320), kRed);
  EXPECT_EQ(w.at(200, 440), kRed);
  EXPECT_EQ(ama_video_render_counters(render_).overlay_drawn, 1u);

  draw(AMA_FORMAT_RGB565, 16, 16, red.data());
  EXPECT_EQ(window().at(200, 410), kRed);
  EXPECT_EQ(ama_video_render_counters(render_).overlay_drawn, 1u) << "no overlay: one quad";
}

// Same format and size: updated in place; anything else: specified anew, once.
TEST_P(RenderDraw, SpecifiesThePictureTextureOnlyWhenItsShapeChanges) {
  struct Step {
    int format, width, height;
    uint64_t specified, updated;
  };
  const Step steps[] = {
      {AMA_FORMAT_RGB565, 64, 32, 1, 0}, {AMA_FORMAT_RGB565, 64, 32, 1, 1},
      {AMA_FORMAT_RGB565, 32, 64, 2, 1}, {AMA_FORMAT_RGB565, 32, 64, 2, 2},
      {AMA_FORMAT_RGB888, 32, 64, 3, 2}, {AMA_FORMAT_RGB565, 32, 64, 4, 2},
  };
  for (const Step& s : steps) {
    const std::vector<uint8_t> picture = quadrant_picture(s.format, s.width, s.height);
    draw(s.format, s.width, s.height, picture.data());
    const AmaRenderCounters counters = ama_video_render_counters(render_);
    EXPECT_EQ(counters.picture_specified, s.specified) << s.width << "x" << s.height;
    EXPECT_EQ(counters.picture_updated, s.updated) << s.width << "x" << s.height;
    expect_quarters(quarters_of(window(), 0, 0, kWidth, kHeight), {kRed, kGreen, kBlue, kWhite});
  }
}

// A format code outside the table keeps the last picture and still draws it in the new
// viewport.
TEST_P(RenderDraw, UnknownFormatKeepsTheTextureAndStillDraws) {
  const std::vector<uint16_t> red = plain_565(16, 16, kRed);
  const std::vector<uint16_t> green = plain_565(16, 16, kGreen);
  draw(AMA_FORMAT_RGB565, 16, 16, red.data());
  draw(7, 16, 16, green.data(), 0, /*stretch=*/0);
  const DrawnWindow w = window();
  EXPECT_EQ(w.at(400, 240), kRed);
  EXPECT_EQ(w.at(100, 240), kBlack);
  const AmaRenderCounters counters = ama_video_render_counters(render_);
  EXPECT_EQ(counters.picture_specified, 1u);
  EXPECT_EQ(counters.picture_updated, 0u);
}

TEST_P(RenderDraw, SecondConnectSetsNothingUp) {
  const EGLContext context = eglGetCurrentContext();
  ASSERT_NE(context, EGL_NO_CONTEXT);
  EXPECT_EQ(ama_video_render_connect(render_, 0, 0), 0);
  EXPECT_EQ(eglGetCurrentContext(), context);
}

// Mode 1 only releases the context: the next draw takes it again, and the next connect
// takes it without setting anything up a second time.
TEST_P(RenderDraw, ReleasedContextIsTakenAgain) {
  const EGLContext context = eglGetCurrentContext();
  const std::vector<uint16_t> red = plain_565(16, 16, kRed);
  const std::vector<uint16_t> green = plain_565(16, 16, kGreen);
  draw(AMA_FORMAT_RGB565, 16, 16, red.data());
  EXPECT_EQ(ama_video_render_disconnect(render_, 1), 0);
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  draw(AMA_FORMAT_RGB565, 16, 16, green.data());
  EXPECT_EQ(eglGetCurrentContext(), context);
  EXPECT_EQ(window().at(400, 240), kGreen);
  EXPECT_EQ(ama_video_render_counters(render_).picture_updated, 1u);

  ASSERT_EQ(ama_video_render_disconnect(render_, 1), 0);
  ASSERT_EQ(ama_video_render_connect(render_, 0, 0), 0);
  EXPECT_EQ(eglGetCurrentContext(), context);
  EXPECT_EQ(window().at(400, 240), kGreen);
}

// A full disconnect releases everything; a later connect builds it again and both textures
// are specified anew (the overlay too, or it would never show again).
TEST_P(RenderDraw, FullDisconnectThenConnectDrawsAgain) {
  const std::vector<uint16_t> red = plain_565(16, 16, kRed);
  const std::vector<uint8_t> blue(4 * 4 * 4, 0);  // transparent at first
  std::vector<uint8_t> opaque_green;
  for (int i = 0; i < 16; ++i) opaque_green.insert(opaque_green.end(), {0, 255, 0, 255});
  draw_with_overlay(red, 0, blue, 4, 0, 0, 100, 100);
  ASSERT_EQ(ama_video_render_disconnect(render_, 0), 0);
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  EXPECT_EQ(ama_video_render_read_back(render_, 0, 0, 1, 1, std::vector<uint8_t>(4).data()), -1);

  ASSERT_EQ(ama_video_render_connect(render_, 0, 0), 0);
  draw_with_overlay(red, 0, opaque_green, 4, 0, 0, 100, 100);
  const DrawnWindow w = window();
  EXPECT_EQ(w.at(400, 240), kRed);
  EXPECT_EQ(w.at(50, 430), kGreen);
  EXPECT_EQ(ama_video_render_counters(render_).picture_specified, 2u);
}

// A renderer destroyed while connected lets the next one connect and draw.
TEST_P(RenderDraw, NextRendererConnectsAfterDestroy) {
  ama_video_render_destroy(render_);
  render_ = ama_video_render_create(AMA_RENDER_TYPE_GLESV2);
  ASSERT_EQ(ama_video_render_connect(render_, 0, 0), 0);
  const std::vector<uint16_t> blue = plain_565(16, 16, kBlue);
  draw(AMA_FORMAT_RGB565, 16, 16, blue.data());
  EXPECT_EQ(window().at(400, 240), kBlue);
}

INSTANTIATE_TEST_SUITE_P(Targets, RenderDraw, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RenderConnect, FailsWithoutARegisteredWindowSize) {
  ama_video_render_set_native_window(0, nullptr, 16, 0, 0);
  AmaVideoRender* render = ama_video_render_create(AMA_RENDER_TYPE_GLESV2);
  EXPECT_EQ(ama_video_render_connect(render, 0, 0), -1);
  // Drawing without a context does nothing and fails nothing.
  const std::vector<uint16_t> red = plain_565(4, 4, kRed);
  EXPECT_EQ(ama_video_render_draw(render, 3, 4, 4, 4, 4, 0, 0, 1, red.data(), 0, 0, 0, 0, 0, 0, 0,
                                  nullptr),
            0);
  uint8_t pixel[4];
  EXPECT_EQ(ama_video_render_read_back(render, 0, 0, 1, 1, pixel), -1);
  ama_video_render_destroy(render);
  EXPECT_EQ(ama_video_render_create(1), nullptr);
  ama_video_render_destroy(nullptr);
}

TEST(RenderShaders, SourcesAreExact) {
  const char* const vertex[] = {
      "uniform mat4 matrix;",
      "uniform float a_degree;",
      "uniform float a_scalex;",
      "uniform float a_scaley;",
      "attribute vec4 a_position;",
      "attribute vec2 a_texCoord;",
      "varying   vec2 v_texCoord;",
      "mat4 rotation = mat4(  0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, "
      "0.0, 0.0, 1.0 );",
      "mat4 scale = mat4(  1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, "
      "0.0, 1.0 );",
      "void main(void)",
      "{",
      "    float radian = radians(a_degree); ",
      "    rotation[0][0] = cos(radian); ",
      "    rotation[0][1] = -sin(radian); ",
      "    rotation[1][0] = sin(radian); ",
      "    rotation[1][1] = cos(radian) ; ",
      "    scale[0][0] = a_scalex; ",
      "    scale[1][1] = a_scaley ; ",
      "    gl_Position =scale *  rotation * a_position;",
      "    v_texCoord  = a_texCoord;",
      "}",
  };
  const char* const fragment[] = {
      "precision mediump float;",
      "varying vec2       v_texCoord;",
      "uniform sampler2D  s_texture;",
      "void main()",
      "{",
      "    gl_FragColor = texture2D( s_texture, v_texCoord );",
      "}",
  };
  auto joined = [](const auto& lines) {
    std::string s;
    for (const char* line : lines) s += std::string(line) + "\n";
    return s;
  };
  EXPECT_EQ(std::string(kAmaVertexShaderSource), joined(vertex));
  EXPECT_EQ(std::string(kAmaFragmentShaderSource), joined(fragment));
}

}  // namespace
