// The mirror window's images: uncompressed 24-bit bitmap files read as they are stored,
// turned into RGBA (rows top down) for the overlay, with the blend that makes the bar's
// animation frames; and the writer the bitmap generator uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hu {

// Largest side accepted from a bitmap file.
constexpr int kMaxBitmapSide = 4096;

// A bitmap as stored in the file: rows bottom-up, blue-green-red, each row padded to a
// multiple of 4 bytes.
struct Bitmap24 {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // row size x height bytes from the header's data offset
  bool empty() const { return pixels.empty(); }
};

// Row size in the file: width x 3 rounded up to a multiple of 4.
constexpr int bitmap_row_size(int width) { return (width * 3 + 3) & ~3; }

// Reads width (offset 18) and height (offset 22) and the rows from the data offset that the
// file header gives (offset 10; 54 with the smallest header, further with the larger ones
// image tools write). false (log "load icon fail" with the file's name and why) when the
// file cannot be opened, is not a 24-bit uncompressed bottom-up bitmap, has a side outside
// 1..kMaxBitmapSide, an information header shorter than 40 bytes, pixels said to begin
// inside the header, or is shorter than its rows; *out is then empty.
bool grab(const std::string& path, Bitmap24* out);

// RGBA, rows top down, width x height x 4 bytes, alpha 255: each channel is
// (second x a + first x (255 - a)) / 255 (with no second bitmap, a must be 0). Rows or
// columns the bitmap does not have stay zero. Empty when first is empty.
std::vector<uint8_t> bitmap_to_rgba(const Bitmap24& first, const Bitmap24* second, int a, int width,
                                    int height);

// Blend factor of animation frame k (1, 2, 3): (4 - k) x 255 / 4.
constexpr int blend_factor(int k) { return (4 - k) * 255 / 4; }

// Writes a 24-bit uncompressed bitmap with the standard 54-byte header from RGB rows
// (top down, 3 bytes per pixel, no padding). false on failure.
bool write_bmp24(const std::string& path, int width, int height, const uint8_t* rgb);

}  // namespace hu
