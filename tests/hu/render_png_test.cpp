// PNG snapshots: written top down, read back with libpng, atomically replaced, and refused
// with nothing left behind.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/snapshot_png.h"
#include "tests/hu/render_test_support.h"
#include "tests/utils/temp_dir.h"

namespace {

using namespace render_test;

// The PNG's pixels, RGBA, top row first; empty when libpng cannot read it.
std::vector<uint8_t> read_png(const std::string& path, int* width, int* height) {
  // The simplified libpng reader needs a zeroed image with its version set before the first call.
  // On either failure the result is empty and width and height keep the caller's values.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
  // Set after the header is read, since that call stores the file's own format here, and before
  // PNG_IMAGE_SIZE, which depends on it. The row stride of 0 passed below means tightly packed
  // rows, top row first.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) return {};
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return pixels;
}

// The same pixels with the row order turned over.
std::vector<uint8_t> flipped(const std::vector<uint8_t>& rgba, int width, int height) {
  std::vector<uint8_t> out(rgba.size());
  const size_t stride = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    // Row y lands in row height - 1 - y: of 3 rows, 0 and 2 trade places and 1 stays.
    std::copy_n(&rgba[y * stride], stride, &out[(height - 1 - y) * stride]);
  }
  return out;
}

// Counts the entries directly inside the folder, whatever their names, so a leftover temporary
// file shows up. The iterator throws if the folder itself is gone.
size_t files_in(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

TEST(RenderPng, WritesTopDownAndReplacesAtomically) {
  kslink::test::TempDir dir;
  const std::string path = dir.file("shot.png");
  kslink::test::write_file(path, "an older snapshot");
  constexpr int kW = 5, kH = 3;  // odd width: rows of 20 bytes
  std::vector<uint8_t> rgba;
  // No two pixels are alike and alpha runs from 0 to 126, so misplaced rows, swapped channels or a
  // lost alpha break the comparison.
  for (int i = 0; i < kW * kH; ++i) {
    rgba.insert(rgba.end(), {static_cast<uint8_t>(i * 17), static_cast<uint8_t>(255 - i),
                             static_cast<uint8_t>(i % 2 ? 255 : 0), static_cast<uint8_t>(i * 9)});
  }
  ASSERT_TRUE(write_png_rgba(path, kW, kH, rgba.data()));
  int width = 0, height = 0;
  EXPECT_EQ(read_png(path, &width, &height), flipped(rgba, kW, kH));
  EXPECT_EQ(width, kW);
  EXPECT_EQ(height, kH);
  EXPECT_EQ(files_in(dir.path()), 1u) << "no temporary file left";
}

TEST(RenderPng, RefusesWithoutTouchingAnything) {
  kslink::test::TempDir dir;
  const std::vector<uint8_t> pixel(4, 0x80);
  struct Case {
    const char* name;
    std::string path;
    int width, height;
    const uint8_t* data;
  };
  const Case cases[] = {
      {"zero width", dir.file("a.png"), 0, 1, pixel.data()},
      {"negative height", dir.file("a.png"), 1, -1, pixel.data()},
      {"no pixels", dir.file("a.png"), 1, 1, nullptr},
      {"missing folder", dir.file("no/such/a.png"), 1, 1, pixel.data()},
      {"path is a folder", dir.path(), 1, 1, pixel.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(write_png_rgba(c.path, c.width, c.height, c.data));
    // The cases share one folder, so it must be empty after each refusal. For the last case this
    // also shows that the folder named as the target still exists.
    EXPECT_EQ(files_in(dir.path()), 0u);
  }
}

TEST(RenderPng, SnapshotOfTheDrawnWindow) {
  constexpr int kW = 160, kH = 96;
  ama_video_render_set_native_window(0, nullptr, 32, kW, kH);
  AmaVideoRender* render = ama_video_render_create(AMA_RENDER_TYPE_GLESV2);
  kslink::test::TempDir dir;
  EXPECT_FALSE(snapshot_window_png(render, kW, kH, dir.file("early.png")));
  ASSERT_EQ(ama_video_render_connect(render, 0, 0), 0);
  const std::vector<uint8_t> picture = quadrant_picture(AMA_FORMAT_RGB565, 20, 12);
  // Unstretched 1080x1920 content in a 160x96 window is 96 * 1080 / 1920 = 54 pixels wide and
  // starts at column 53, which leaves black bars on both sides.
  ama_video_render_draw(render, AMA_FORMAT_RGB565, 20, 12, 1080, 1920, 0, 0, 0, picture.data(), 0,
                        0, 0, 0, 0, 0, 0, nullptr);
  // Holds its own copy of the pixels, bottom row first, so it can still be compared after the
  // renderer is destroyed.
  const DrawnWindow window(render, kW, kH);
  ASSERT_TRUE(snapshot_window_png(render, kW, kH, dir.file("shot.png")));
  ama_video_render_destroy(render);

  int width = 0, height = 0;
  const std::vector<uint8_t> png = read_png(dir.file("shot.png"), &width, &height);
  EXPECT_EQ(png, flipped(window.rgba(), kW, kH));
  // Top left of the picture is red in the PNG's top rows; the bars are black.
  const size_t top_left = (static_cast<size_t>(kH / 4) * kW + kW / 2 - 10) * 4;
  // Row 24, column 70: inside the picture, which starts at column 53, and left of its middle at
  // column 80.
  EXPECT_EQ((Rgb{png[top_left], png[top_left + 1], png[top_left + 2]}), kRed);
  EXPECT_EQ((Rgb{png[0], png[1], png[2]}), kBlack);
}

}  // namespace
