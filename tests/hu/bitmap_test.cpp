// Bitmap files: writing and reading back, hostile headers, the RGBA conversion with its
// blend, and the generator's pictures read back through grab.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/hu/hu_bitmap.h"
#include "libkslink_utils/src/kslink_util_log.h"
#include "tests/utils/temp_dir.h"

namespace {

using kslink::test::count_of;
using kslink::test::read_file;
using kslink::test::TempDir;
using kslink::test::write_file;

// RGB rows, top down, where every pixel's bytes differ from its neighbours'.
std::vector<uint8_t> test_picture(int width, int height) {
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + i / 3);
  return rgb;
}

// The same picture as RGBA with alpha 255.
std::vector<uint8_t> with_alpha(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> rgba;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  }
  return rgba;
}

// A one-pixel bitmap in memory of the given colour.
hu::Bitmap24 pixel(uint8_t r, uint8_t g, uint8_t b) { return hu::Bitmap24{1, 1, {b, g, r, 0}}; }

class HuBitmap : public testing::Test {
 protected:
  void SetUp() override {
    kslink_log_deinit();
    ::unsetenv("KSLINK_DEBUG");
    log_ = dir_.file("kslink.log");
    kslink_log_init(log_.c_str(), 255);
  }
  void TearDown() override { kslink_log_deinit(); }

  TempDir dir_;
  std::string log_;
};

TEST_F(HuBitmap, WrittenFilesReadBackToTheSamePixels) {
  for (int width : {1, 2, 3, 4, 5, 7, 90}) {  // every row padding from 0 to 3 bytes
    for (int height : {1, 3}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      const std::string path = dir_.file("picture.bmp");
      const std::vector<uint8_t> rgb = test_picture(width, height);
      ASSERT_TRUE(hu::write_bmp24(path, width, height, rgb.data()));
      EXPECT_EQ(read_file(path).size(), 54u + size_t(hu::bitmap_row_size(width)) * size_t(height));

      hu::Bitmap24 bmp;
      ASSERT_TRUE(hu::grab(path, &bmp));
      EXPECT_EQ(bmp.width, width);
      EXPECT_EQ(bmp.height, height);
      EXPECT_EQ(hu::bitmap_to_rgba(bmp, nullptr, 0, width, height), with_alpha(rgb));
    }
  }
  const uint8_t rgb[3] = {};
  EXPECT_FALSE(hu::write_bmp24(dir_.file("empty.bmp"), 0, 1, rgb));
  EXPECT_FALSE(hu::write_bmp24(dir_.file("no/such/folder.bmp"), 1, 1, rgb));
}

TEST_F(HuBitmap, BlendFramesMixTheSecondBitmapIn) {
  EXPECT_EQ(hu::blend_factor(1), 191);
  EXPECT_EQ(hu::blend_factor(2), 127);
  EXPECT_EQ(hu::blend_factor(3), 63);
  const hu::Bitmap24 bar = pixel(200, 100, 0), faded = pixel(0, 255, 50);
  struct Case {
    int a;
    std::vector<uint8_t> want;  // (faded x a + bar x (255 - a)) / 255, truncated
  } cases[] = {
      {0, {200, 100, 0, 255}},     // the bar itself
      {191, {50, 216, 37, 255}},   // frame 1
      {127, {100, 177, 24, 255}},  // frame 2
      {63, {150, 138, 12, 255}},   // frame 3
      {255, {0, 255, 50, 255}},    // the blend target itself
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hu::bitmap_to_rgba(bar, &faded, c.a, 1, 1), c.want) << "a = " << c.a;
  }
  // A second bitmap that did not load leaves the first as it is.
  const hu::Bitmap24 not_loaded;
  EXPECT_EQ(hu::bitmap_to_rgba(bar, &not_loaded, 127, 1, 1),
            (std::vector<uint8_t>{200, 100, 0, 255}));
}

TEST_F(HuBitmap, RowsAreTurnedTopDownAndMissingPixelsStayZero) {
  // 2 x 2, stored bottom-up: the file's first row is the picture's bottom row.
  hu::Bitmap24 bmp;
  bmp.width = bmp.height = 2;
  bmp.pixels = {
      1, 2, 3, 4,  5,  6,  0, 0,  // bottom: (3,2,1) (6,5,4), padding
      7, 8, 9, 10, 11, 12, 0, 0,  // top: (9,8,7) (12,11,10), padding
  };
  EXPECT_EQ(hu::bitmap_to_rgba(bmp, nullptr, 0, 2, 2),
            (std::vector<uint8_t>{9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}));
  // In a larger output, the bitmap's row r still goes to row height - 1 - r.
  const std::vector<uint8_t> want = {
      0, 0, 0, 0,   0,  0,  0,  0,   0, 0, 0, 0,  // no bitmap row
      9, 8, 7, 255, 12, 11, 10, 255, 0, 0, 0, 0,  // the bitmap's top row
      3, 2, 1, 255, 6,  5,  4,  255, 0, 0, 0, 0,  // its bottom row
  };
  EXPECT_EQ(hu::bitmap_to_rgba(bmp, nullptr, 0, 3, 3), want);
  EXPECT_TRUE(hu::bitmap_to_rgba(hu::Bitmap24{}, nullptr, 0, 3, 3).empty());
  EXPECT_TRUE(hu::bitmap_to_rgba(bmp, nullptr, 0, 0, 3).empty());
}

TEST_F(HuBitmap, HostileFilesAreRefusedBeforeAllocating) {
  const std::vector<uint8_t> rgb = test_picture(3, 2);
  ASSERT_TRUE(hu::write_bmp24(dir_.file("good.bmp"), 3, 2, rgb.data()));
  const std::string good = read_file(dir_.file("good.bmp"));
  auto with_le32 = [&](size_t offset, uint32_t v) {
    std::string s = good;
    for (int i = 0; i < 4; ++i) s[offset + i] = char(v >> (8 * i));
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header cut", good.substr(0, 40)},
      {"rows cut", good.substr(0, good.size() - 1)},
      {"not a bitmap", "XY" + good.substr(2)},
      {"32 bits per pixel", with_le32(28, 32)},
      {"compressed", with_le32(30, 1)},
      {"width 0", with_le32(18, 0)},
      {"huge width", with_le32(18, 100000)},
      {"negative width", with_le32(18, uint32_t(-3))},
      {"largest side, rows missing", with_le32(18, hu::kMaxBitmapSide)},
      {"height 0", with_le32(22, 0)},
      {"huge height", with_le32(22, 0x7FFFFFFF)},
      {"negative height (rows top down)", with_le32(22, uint32_t(-2))},
      {"pixels past the end", with_le32(10, uint32_t(good.size()))},
      {"pixels inside the header", with_le32(10, 40)},
      {"pixels at a huge offset", with_le32(10, 0xFFFFFFF0u)},
      {"information header too small", with_le32(14, 12)},
      {"information header past the pixels", with_le32(14, 124)},
  };
  int failures = 0;
  for (const Case& c : cases) {
    const std::string path = dir_.file("hostile.bmp");
    write_file(path, c.bytes);
    hu::Bitmap24 bmp = pixel(1, 2, 3);  // whatever was there is dropped
    EXPECT_FALSE(hu::grab(path, &bmp)) << c.name;
    EXPECT_TRUE(bmp.empty()) << c.name;
    EXPECT_EQ(bmp.width, 0) << c.name;
    const std::string log = read_file(log_);
    EXPECT_EQ(count_of(log, "load icon fail"), size_t(++failures)) << c.name;
    EXPECT_EQ(count_of(log, path), size_t(failures)) << c.name << ": the file is not named";
  }
  hu::Bitmap24 bmp;
  EXPECT_FALSE(hu::grab(dir_.file("missing.bmp"), &bmp));
  EXPECT_FALSE(hu::grab(dir_.path(), &bmp));  // a folder
  EXPECT_EQ(count_of(read_file(log_), "load icon fail"), size_t(failures + 2));

  // Bytes after the rows do not matter.
  write_file(dir_.file("trailing.bmp"), good + "extra");
  ASSERT_TRUE(hu::grab(dir_.file("trailing.bmp"), &bmp));
  EXPECT_EQ(hu::bitmap_to_rgba(bmp, nullptr, 0, 3, 2), with_alpha(rgb));
}

// Image tools write larger information headers (108 or 124 bytes, colour masks and space
// after them) and say in the file header where the pixels begin: the rows are read from
// there, not from the end of the smallest header.
TEST_F(HuBitmap, PixelsAreReadFromTheHeadersDataOffset) {
  const int width = 5, height = 3;
  const std::vector<uint8_t> rgb = test_picture(width, height);
  ASSERT_TRUE(hu::write_bmp24(dir_.file("small.bmp"), width, height, rgb.data()));
  const std::string small = read_file(dir_.file("small.bmp"));
  const std::string rows = small.substr(54);
  auto le32 = [](std::string& s, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[offset + i] = char(v >> (8 * i));
  };
  for (uint32_t info_size : {40u, 108u, 124u}) {
    for (uint32_t gap : {0u, 2u}) {  // a gap between header and pixels, as some tools leave
      SCOPED_TRACE("information header " + std::to_string(info_size) + ", gap " +
                   std::to_string(gap));
      const uint32_t offset = 14 + info_size + gap;
      std::string file = small.substr(0, 54) + std::string(offset - 54, '\x5A') + rows;
      le32(file, 2, uint32_t(file.size()));
      le32(file, 10, offset);
      le32(file, 14, info_size);
      const std::string path = dir_.file("large_header.bmp");
      write_file(path, file);
      hu::Bitmap24 bmp;
      ASSERT_TRUE(hu::grab(path, &bmp));
      EXPECT_EQ(bmp.width, width);
      EXPECT_EQ(bmp.height, height);
      EXPECT_EQ(hu::bitmap_to_rgba(bmp, nullptr, 0, width, height), with_alpha(rgb));
    }
  }
  EXPECT_EQ(count_of(read_file(log_), "load icon fail"), 0u);
}

// Runs the bitmap generator with the arguments; its exit code, its standard error in *err.
int run_generator(const std::string& args, const TempDir& dir, std::string* err) {
  const std::string err_file = dir.file("generator.err");
  const std::string command = std::string(KSLINK_BITMAPS_TOOL) + " " + args + " 2>" + err_file;
  const int status = std::system(command.c_str());
  *err = read_file(err_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(HuBitmap, GeneratorWritesEveryPictureAtItsSize) {
  const std::string buttons = dir_.file("temp"), pages = dir_.file("MarloLink");
  std::string err;
  ASSERT_EQ(run_generator("--buttons " + buttons + " --pages " + pages, dir_, &err), 0) << err;

  struct Picture {
    std::string path;
    int width, height;
  };
  std::vector<Picture> pictures = {{pages + "/startpage.bmp", 800, 480},
                                   {pages + "/warningpage.bmp", 800, 480},
                                   {buttons + "/mirrorlink_btn1.bmp", 90, 68},
                                   {buttons + "/mirrorlink_btn2.bmp", 90, 68}};
  for (int n = 3; n <= 10; ++n) {
    pictures.push_back({buttons + "/mirrorlink_btn" + std::to_string(n) + ".bmp", 540, 68});
  }
  std::vector<std::vector<uint8_t>> rgba;
  for (const Picture& p : pictures) {
    hu::Bitmap24 bmp;
    ASSERT_TRUE(hu::grab(p.path, &bmp)) << p.path;
    EXPECT_EQ(bmp.width, p.width) << p.path;
    EXPECT_EQ(bmp.height, p.height) << p.path;
    rgba.push_back(hu::bitmap_to_rgba(bmp, nullptr, 0, bmp.width, bmp.height));
  }
  EXPECT_NE(rgba[2], rgba[3]) << "the pressed handle looks like the handle";

  // btn4..btn9 differ from the open bar (btn3) in one 90-pixel cell each, from the left.
  const std::vector<uint8_t>& bar = rgba[4];
  for (int cell = 0; cell < 6; ++cell) {
    const std::vector<uint8_t>& pressed = rgba[5 + cell];
    int inside = 0, outside = 0;
    for (size_t i = 0; i < bar.size(); ++i) {
      if (bar[i] == pressed[i]) continue;
      const int column = int(i / 4 % 540);
      (column / 90 == cell ? inside : outside)++;
    }
    EXPECT_GT(inside, 0) << "btn" << 4 + cell;
    EXPECT_EQ(outside, 0) << "btn" << 4 + cell;
  }
  EXPECT_NE(rgba[11], bar) << "the blend target looks like the open bar";
}

TEST_F(HuBitmap, GeneratorReportsBadUsageAndUnwritableFiles) {
  write_file(dir_.file("plain"), "a file, not a folder");
  std::filesystem::create_directories(dir_.file("taken/mirrorlink_btn1.bmp"));
  struct Case {
    std::string args;
    int exit_code;
    std::string names;  // what the message names
  } cases[] = {
      {"", 2, "usage"},
      {"--buttons", 2, "--buttons"},
      {"--colour red", 2, "--colour"},
      {"--buttons " + dir_.file("plain/sub"), 1, dir_.file("plain/sub")},
      {"--buttons " + dir_.file("taken"), 1, dir_.file("taken/mirrorlink_btn1.bmp")},
      {"--pages " + dir_.file("plain"), 1, dir_.file("plain")},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(run_generator(c.args, dir_, &err), c.exit_code) << c.args;
    EXPECT_NE(err.find(c.names), std::string::npos) << c.args << ": " << err;
  }
  std::string err;
  EXPECT_EQ(run_generator("--help", dir_, &err), 0);
}

}  // namespace
