// Reading and writing 24-bit bitmap files, and their conversion to RGBA for the overlay.
//
// A bitmap file comes from a configured folder and is treated as outside input: its header
// is checked and its sizes are bounded against kMaxBitmapSide and the file's real length
// before anything is allocated.

#include "frontend/hu/hu_bitmap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libkslink_utils/src/kslink_util_log.h"

#define GRAB_ERROR(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_ERROR, "grab", __VA_ARGS__)

namespace hu {
namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;  // the smallest information header with 32-bit sides
constexpr int kHeaderSize = kFileHeaderSize + kInfoHeaderSize;

uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool side_ok(int32_t side) { return side >= 1 && side <= kMaxBitmapSide; }

// Where the rows begin: the file header's data offset. Larger information headers (108 or
// 124 bytes, as image tools write) put them further than the smallest header does.
uint32_t data_offset(const uint8_t* h) { return get_le32(h + 10); }

// Why the header cannot be read as an uncompressed 24-bit bottom-up bitmap of file_size
// bytes, or null when it can.
const char* header_problem(const uint8_t* h, uint64_t file_size) {
  if (h[0] != 'B' || h[1] != 'M') return "not a bitmap file";
  const uint32_t info_size = get_le32(h + 14);
  if (info_size < kInfoHeaderSize) return "information header of an older kind";
  if (uint64_t(data_offset(h)) < uint64_t(kFileHeaderSize) + info_size) {
    return "pixels said to begin inside the header";
  }
  const int32_t width = int32_t(get_le32(h + 18));
  const int32_t height = int32_t(get_le32(h + 22));
  if (get_le16(h + 28) != 24) return "not 24 bits per pixel";
  if (get_le32(h + 30) != 0) return "compressed";
  if (height < 0) return "rows stored top down";
  if (!side_ok(width) || !side_ok(height)) return "size out of range";
  if (file_size < uint64_t(data_offset(h)) + uint64_t(bitmap_row_size(width)) * uint64_t(height)) {
    return "file shorter than its rows";
  }
  return nullptr;
}

}  // namespace

bool grab(const std::string& path, Bitmap24* out) {
  *out = Bitmap24{};
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    GRAB_ERROR("load icon fail: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  uint8_t header[kHeaderSize];
  if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) ||
      std::fread(header, 1, sizeof header, f.get()) != sizeof header) {
    GRAB_ERROR("load icon fail: %s: no bitmap header\n", path.c_str());
    return false;
  }
  if (const char* problem = header_problem(header, uint64_t(st.st_size))) {
    GRAB_ERROR("load icon fail: %s: %s\n", path.c_str(), problem);
    return false;
  }
  Bitmap24 bmp;
  bmp.width = int(get_le32(header + 18));
  bmp.height = int(get_le32(header + 22));
  bmp.pixels.resize(size_t(bitmap_row_size(bmp.width)) * size_t(bmp.height));
  if (std::fseek(f.get(), long(data_offset(header)), SEEK_SET) != 0 ||
      std::fread(bmp.pixels.data(), 1, bmp.pixels.size(), f.get()) != bmp.pixels.size()) {
    GRAB_ERROR("load icon fail: %s: rows cut short\n", path.c_str());
    return false;
  }
  *out = std::move(bmp);
  return true;
}

std::vector<uint8_t> bitmap_to_rgba(const Bitmap24& first, const Bitmap24* second, int a, int width,
                                    int height) {
  if (first.empty() || !side_ok(width) || !side_ok(height)) return {};
  a = std::clamp(a, 0, 255);
  std::vector<uint8_t> out(size_t(width) * size_t(height) * 4, 0);
  const int rows = std::min(first.height, height);
  const int cols = std::min(first.width, width);
  const int row_size = bitmap_row_size(first.width);
  // Where the second bitmap lacks a pixel (none given, not loaded, or smaller), the first
  // one's pixel is kept as it is.
  const Bitmap24* blend = second != nullptr && !second->empty() ? second : nullptr;
  const int blend_row_size = blend != nullptr ? bitmap_row_size(blend->width) : 0;

  for (int r = 0; r < rows; ++r) {  // stored bottom-up, output top down
    const uint8_t* src = first.pixels.data() + size_t(r) * size_t(row_size);
    const uint8_t* mix = blend != nullptr && r < blend->height
                             ? blend->pixels.data() + size_t(r) * size_t(blend_row_size)
                             : nullptr;
    const int mix_cols = mix != nullptr ? std::min(cols, blend->width) : 0;
    uint8_t* dst = out.data() + size_t(height - 1 - r) * size_t(width) * 4;
    for (int c = 0; c < cols; ++c, src += 3, dst += 4) {
      const uint8_t* other = c < mix_cols ? mix + size_t(c) * 3 : src;
      for (int k = 0; k < 3; ++k) {  // blue, green, red become red, green, blue
        dst[2 - k] = uint8_t((other[k] * a + src[k] * (255 - a)) / 255);
      }
      dst[3] = 255;
    }
  }
  return out;
}

bool write_bmp24(const std::string& path, int width, int height, const uint8_t* rgb) {
  if (rgb == nullptr || !side_ok(width) || !side_ok(height)) {
    GRAB_ERROR("cannot write %s: bad size %dx%d\n", path.c_str(), width, height);
    return false;
  }
  const int row_size = bitmap_row_size(width);
  const uint32_t image_size = uint32_t(row_size) * uint32_t(height);
  uint8_t header[kHeaderSize] = {'B', 'M'};
  put_le32(header + 2, kHeaderSize + image_size);
  put_le32(header + 10, kHeaderSize);  // where the rows start
  put_le32(header + 14, kInfoHeaderSize);
  put_le32(header + 18, uint32_t(width));
  put_le32(header + 22, uint32_t(height));  // positive: rows stored bottom-up
  put_le16(header + 26, 1);                 // planes
  put_le16(header + 28, 24);
  put_le32(header + 30, 0);  // no compression
  put_le32(header + 34, image_size);
  put_le32(header + 38, 2835);  // 72 dots per inch, in pixels per metre
  put_le32(header + 42, 2835);

  std::vector<uint8_t> rows(image_size, 0);
  for (int r = 0; r < height; ++r) {
    const uint8_t* src = rgb + size_t(height - 1 - r) * size_t(width) * 3;
    uint8_t* dst = rows.data() + size_t(r) * size_t(row_size);
    for (int c = 0; c < width; ++c, src += 3, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
  }

  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    GRAB_ERROR("cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(header, 1, sizeof header, f) == sizeof header &&
                       std::fwrite(rows.data(), 1, rows.size(), f) == rows.size();
  const int saved_errno = errno;
  if (std::fclose(f) != 0 || !written) {
    GRAB_ERROR("cannot write %s: %s\n", path.c_str(), std::strerror(written ? errno : saved_errno));
    std::remove(path.c_str());
    return false;
  }
  return true;
}

}  // namespace hu
