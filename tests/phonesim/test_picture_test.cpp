// The test picture on its own: its stamp decodes back, and drawing only the changed rows
// gives the same pixels as drawing the frame afresh.
#include "phonesim/test_picture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using phonesim::FrameStamp;
using phonesim::TestPicture;

TEST(TestPictureTest, StampDecodesBack) {
  struct Case {
    uint32_t width, height;
    FrameStamp stamp;
  } cases[] = {
      {64, 64, {0, 0}},
      {360, 640, {1, 123456789}},
      {641, 479, {0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF}},
      {1080, 1920, {77, 0x0123456789ABCDEF}},
      {1920, 1080, {0x8000, 1ull << 63}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    TestPicture picture;
    picture.resize(c.width, c.height);
    picture.draw(c.stamp.frame_number, {});
    picture.stamp(c.stamp);
    const auto pixels = picture.pixels();
    ASSERT_EQ(pixels.size(), size_t{c.width} * c.height * 2);
    EXPECT_EQ(phonesim::decode_frame_stamp(pixels, c.width, c.height), c.stamp);

    // A copy scaled down by two (every other pixel of every other row) still decodes.
    if (c.width >= 128 && c.height >= 128) {
      const uint32_t w = c.width / 2, h = c.height / 2;
      std::vector<uint8_t> half(size_t{w} * h * 2);
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const size_t from = (size_t{2 * y} * c.width + 2 * x) * 2, to = (size_t{y} * w + x) * 2;
          half[to] = pixels[from];
          half[to + 1] = pixels[from + 1];
        }
      }
      EXPECT_EQ(phonesim::decode_frame_stamp(half, w, h), c.stamp);
    }
  }
}

TEST(TestPictureTest, DamagedOrShortPicturesDoNotDecode) {
  TestPicture picture;
  picture.resize(360, 640);
  picture.draw(5, {});
  picture.stamp({5, 99});
  std::vector<uint8_t> pixels(picture.pixels().begin(), picture.pixels().end());
  EXPECT_FALSE(phonesim::decode_frame_stamp(std::span(pixels).first(pixels.size() - 2), 360, 640));
  EXPECT_FALSE(phonesim::decode_frame_stamp(pixels, 32, 640));
  // Bit 100 (a time bit) sits in the second row of cells (rows 10 to 19), column 36
  // (x 202 to 207): invert its centre pixel and the check fails.
  const size_t at = (size_t{15} * 360 + 205) * 2;
  pixels[at] ^= 0xFF;
  pixels[at + 1] ^= 0xFF;
  EXPECT_FALSE(phonesim::decode_frame_stamp(pixels, 360, 640));
}

// Frames drawn one after another, with touch markers coming and going, end exactly as the
// last frame drawn on a fresh picture.
TEST(TestPictureTest, IncrementalDrawingMatchesAFullDraw) {
  for (const auto& [w, h] : {std::pair{360u, 640u}, std::pair{641u, 479u}, std::pair{64u, 64u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    TestPicture running;
    running.resize(w, h);
    std::vector<TestPicture::Marker> markers;
    for (uint32_t n = 0; n < 200; ++n) {
      if (n % 7 == 0) markers.push_back({(n * 37) % (w + 10), (n * 53) % (h + 10), n % 2 == 0});
      if (markers.size() > 4) markers.erase(markers.begin());
      running.draw(n, markers);
    }
    TestPicture fresh;
    fresh.resize(w, h);
    fresh.draw(199, markers);
    const auto a = running.pixels(), b = fresh.pixels();
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  }
}

}  // namespace
