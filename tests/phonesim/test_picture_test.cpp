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

// A picture kept turned back in its frame: each upright pixel sits where frame_point puts
// it, upright_point undoes that, the stamp decodes through the turn, and turning the frame
// clockwise by 360 - turn (as the head unit does) gives the upright picture.
TEST(TestPictureTest, TurnedFramesHoldTheUprightPicture) {
  const uint32_t w = 200, h = 120;  // the upright picture, landscape
  const std::vector<TestPicture::Marker> marker = {{150, 30, false}};
  TestPicture upright;
  upright.resize(w, h);
  upright.draw(3, marker);
  upright.stamp({3, 42});
  const auto want = upright.pixels();
  auto pixel = [](std::span<const uint8_t> p, uint32_t width, uint32_t x, uint32_t y) {
    const size_t at = (size_t{y} * width + x) * 2;
    return uint16_t(p[at] | p[at + 1] << 8);
  };
  struct Case {
    uint32_t turn;
    // Where the upright picture's top-left, top-right and bottom-left pixels lie in the frame.
    phonesim::FramePoint top_left, top_right, bottom_left;
  } cases[] = {
      {90, {h - 1, 0}, {h - 1, w - 1}, {0, 0}},
      {180, {w - 1, h - 1}, {0, h - 1}, {w - 1, 0}},
      {270, {0, w - 1}, {0, 0}, {h - 1, w - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("turn " + std::to_string(c.turn));
    const auto corner = [&](uint32_t x, uint32_t y) {
      const phonesim::FramePoint p = phonesim::frame_point(c.turn, w, h, x, y);
      return std::pair{p.x, p.y};
    };
    EXPECT_EQ(corner(0, 0), std::pair(c.top_left.x, c.top_left.y));
    EXPECT_EQ(corner(w - 1, 0), std::pair(c.top_right.x, c.top_right.y));
    EXPECT_EQ(corner(0, h - 1), std::pair(c.bottom_left.x, c.bottom_left.y));

    TestPicture turned;
    turned.resize(w, h, c.turn);
    turned.draw(3, marker);
    turned.stamp({3, 42});
    const auto frame = turned.pixels();
    ASSERT_EQ(frame.size(), want.size());
    const uint32_t fw = c.turn == 180 ? w : h, fh = c.turn == 180 ? h : w;
    EXPECT_EQ(phonesim::decode_frame_stamp(frame, fw, fh, c.turn), (FrameStamp{3, 42}));
    EXPECT_FALSE(phonesim::decode_frame_stamp(frame, fw, fh, 0)) << "decoded without the turn";
    int wrong = 0;
    for (uint32_t y = 0; y < fh; ++y) {
      for (uint32_t x = 0; x < fw; ++x) {
        const phonesim::FramePoint u = phonesim::upright_point(c.turn, fw, fh, x, y);
        wrong += pixel(frame, fw, x, y) != pixel(want, w, u.x, u.y);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
