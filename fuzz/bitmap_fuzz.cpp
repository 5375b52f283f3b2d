// The bitmap loader: the input is the file; what loads is turned into RGBA for a window
// of its own size and of a size from its last bytes (at most 64 x 64), blended with itself.
#include <fstream>
#include <string>

#include "frontend/hu/hu_bitmap.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzenv::init();
  static const std::string file = fuzzenv::private_dir() + "/icon.bmp";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  hu::Bitmap24 bmp;
  if (!hu::grab(file, &bmp)) return 0;
  const int w = size > 0 ? data[size - 1] % 64 + 1 : 1;
  const int h = size > 1 ? data[size - 2] % 64 + 1 : 1;
  hu::bitmap_to_rgba(bmp, &bmp, hu::blend_factor(1), w, h);
  if (bmp.width <= 64 && bmp.height <= 64) {
    hu::bitmap_to_rgba(bmp, nullptr, 0, bmp.width, bmp.height);
  }
  return 0;
}
