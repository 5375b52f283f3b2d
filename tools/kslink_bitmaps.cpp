// kslink-bitmaps: draws the mirror window's bitmaps (the button bar's handle and bar
// images and the start and warning pages) and writes them as 24-bit bitmap files.
//
//   kslink-bitmaps --buttons DIR --pages DIR
//
// The buttons go to mirrorlink_btn1.bmp .. mirrorlink_btn10.bmp in the buttons folder, the
// pages to startpage.bmp and warningpage.bmp in the pages folder; missing folders are
// made. Exit 0 when every file was written, 2 on bad usage, 1 when a file or folder cannot
// be written.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/hu/hu_bitmap.h"
#include "tools/bitmap_font.h"

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// The palette: a dark bar with light labels and one blue accent for what is pressed.
constexpr Rgb kOutside{12, 14, 18};  // around the rounded shapes
constexpr Rgb kBar{36, 42, 54};
constexpr Rgb kBarEdge{62, 72, 90};
constexpr Rgb kSeparator{70, 80, 98};
constexpr Rgb kLabel{232, 236, 242};
constexpr Rgb kPressed{46, 124, 222};
constexpr Rgb kPageTop{16, 30, 52};
constexpr Rgb kPageBottom{6, 12, 24};
constexpr Rgb kPageText{226, 232, 240};
constexpr Rgb kPageDim{130, 146, 170};
constexpr Rgb kWarnTop{58, 24, 16};
constexpr Rgb kWarnBottom{22, 8, 6};
constexpr Rgb kAmber{250, 182, 40};

Rgb mix(Rgb a, Rgb b, double t) {  // t = 0 gives a, 1 gives b
  auto channel = [t](uint8_t x, uint8_t y) {
    return uint8_t(std::lround(double(x) + (double(y) - double(x)) * t));
  };
  return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

// An RGB picture, rows top down, with the few drawing operations the bitmaps need. Shapes
// are smoothed at their edges by their coverage of each pixel.
class Canvas {
 public:
  Canvas(int width, int height, Rgb fill) : width_(width), height_(height) {
    rgb_.resize(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) put(x, y, fill);
    }
  }
  int width() const { return width_; }
  int height() const { return height_; }
  const uint8_t* data() const { return rgb_.data(); }

  void vertical_gradient(Rgb top, Rgb bottom) {
    for (int y = 0; y < height_; ++y) {
      const Rgb c = mix(top, bottom, double(y) / double(std::max(1, height_ - 1)));
      for (int x = 0; x < width_; ++x) put(x, y, c);
    }
  }

  // A rectangle with corners of radius r; round_left / round_right choose which corners
  // are rounded (a tab against the window's edge keeps its left corners square).
  void rounded_rect(double x, double y, double w, double h, double r, Rgb c, bool round_left = true,
                    bool round_right = true) {
    cover(int(x), int(y), int(std::ceil(x + w)), int(std::ceil(y + h)), c,
          [=](double px, double py) {
            if (px < x || px >= x + w || py < y || py >= y + h) return false;
            const bool left = px < x + r, right = px >= x + w - r;
            const bool top = py < y + r, bottom = py >= y + h - r;
            if (!((left && round_left) || (right && round_right)) || !(top || bottom)) return true;
            const double cx = left ? x + r : x + w - r, cy = top ? y + r : y + h - r;
            return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
          });
  }

  void fill_rect(int x, int y, int w, int h, Rgb c) {
    for (int yy = std::max(0, y); yy < std::min(height_, y + h); ++yy) {
      for (int xx = std::max(0, x); xx < std::min(width_, x + w); ++xx) put(xx, yy, c);
    }
  }

  // A line from (x0, y0) to (x1, y1) with round ends, `thickness` pixels wide.
  void stroke(double x0, double y0, double x1, double y1, double thickness, Rgb c) {
    const double half = thickness / 2;
    cover(int(std::min(x0, x1) - half - 1), int(std::min(y0, y1) - half - 1),
          int(std::max(x0, x1) + half + 2), int(std::max(y0, y1) + half + 2), c,
          [=](double px, double py) {
            const double dx = x1 - x0, dy = y1 - y0;
            const double len2 = dx * dx + dy * dy;
            double t = len2 > 0 ? ((px - x0) * dx + (py - y0) * dy) / len2 : 0;
            t = std::clamp(t, 0.0, 1.0);
            const double ex = px - (x0 + t * dx), ey = py - (y0 + t * dy);
            return ex * ex + ey * ey <= half * half;
          });
  }

  // A chevron centred on (cx, cy) pointing right (or left), size pixels tall.
  void chevron(double cx, double cy, double size, double thickness, bool right, Rgb c) {
    const double reach = size / 4 * (right ? 1 : -1);
    stroke(cx - reach, cy - size / 2, cx + reach, cy, thickness, c);
    stroke(cx + reach, cy, cx - reach, cy + size / 2, thickness, c);
  }

  // Text in the built-in font, each font pixel drawn as a scale x scale block, centred on
  // (cx, cy).
  void text(std::string_view s, int cx, int cy, int scale, Rgb c) {
    const int x0 = cx - bitmap_font::text_width(s) * scale / 2;
    const int y0 = cy - bitmap_font::kGlyphHeight * scale / 2;
    for (size_t i = 0; i < s.size(); ++i) {
      const uint8_t* rows = bitmap_font::glyph(s[i]);
      const int gx = x0 + int(i) * bitmap_font::kAdvance * scale;
      for (int row = 0; row < bitmap_font::kGlyphHeight; ++row) {
        for (int col = 0; col < bitmap_font::kGlyphWidth; ++col) {
          if ((rows[row] & (0x10 >> col)) == 0) continue;
          fill_rect(gx + col * scale, y0 + row * scale, scale, scale, c);
        }
      }
    }
  }

 private:
  void put(int x, int y, Rgb c) {
    uint8_t* p = &rgb_[(size_t(y) * size_t(width_) + size_t(x)) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  Rgb at(int x, int y) const {
    const uint8_t* p = &rgb_[(size_t(y) * size_t(width_) + size_t(x)) * 3];
    return {p[0], p[1], p[2]};
  }

  // Paints c over the pixels of [x0, x1) x [y0, y1) in proportion to how many of 4 x 4
  // samples inside each pixel the shape holds.
  template <typename Inside>
  void cover(int x0, int y0, int x1, int y1, Rgb c, Inside inside) {
    constexpr int kSamples = 4;
    for (int y = std::max(0, y0); y < std::min(height_, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(width_, x1); ++x) {
        int hits = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            hits += inside(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples) ? 1 : 0;
          }
        }
        if (hits > 0) put(x, y, mix(at(x, y), c, double(hits) / (kSamples * kSamples)));
      }
    }
  }

  int width_, height_;
  std::vector<uint8_t> rgb_;
};

constexpr int kHandleWidth = 90, kBarWidth = 540, kBarHeight = 68, kCellWidth = 90;
constexpr int kPageWidth = 800, kPageHeight = 480;
constexpr int kCells = 6;
constexpr int kNoCell = -1;

// The collapsed handle: a tab against the window's left edge with a chevron that says the
// bar opens to the right.
Canvas draw_handle(bool pressed) {
  Canvas c(kHandleWidth, kBarHeight, kOutside);
  c.rounded_rect(0, 2, kHandleWidth - 2, kBarHeight - 4, 14, pressed ? kPressed : kBarEdge, false);
  c.rounded_rect(0, 4, kHandleWidth - 4, kBarHeight - 8, 12, pressed ? kPressed : kBar, false);
  c.chevron(kHandleWidth / 2.0 - 2, kBarHeight / 2.0, 26, 5, true, kLabel);
  return c;
}

// The bar's empty shape, which the labels are drawn on.
Canvas draw_bar_shape() {
  Canvas c(kBarWidth, kBarHeight, kOutside);
  c.rounded_rect(0, 2, kBarWidth - 2, kBarHeight - 4, 14, kBarEdge, false);
  c.rounded_rect(0, 4, kBarWidth - 4, kBarHeight - 8, 12, kBar, false);
  return c;
}

// The open bar with its six buttons from the left: close, menu, home, back, rotate and
// back to the head unit; `pressed` is the cell shown pressed, or kNoCell.
Canvas draw_bar(int pressed) {
  static constexpr std::string_view kLabels[kCells] = {"", "MENU", "HOME", "BACK", "ROTATE", "HU"};
  Canvas c = draw_bar_shape();
  for (int cell = 0; cell < kCells; ++cell) {
    const int left = cell * kCellWidth;
    const int cx = left + kCellWidth / 2 - (cell == kCells - 1 ? 2 : 0);
    if (cell == pressed) {
      const int right_inset = cell == kCells - 1 ? 7 : 3;  // the last cell ends at the bar's edge
      c.rounded_rect(left + 3, 9, kCellWidth - 3 - right_inset, kBarHeight - 18, 10, kPressed);
    }
    if (cell > 0) c.fill_rect(left, 16, 1, kBarHeight - 32, kSeparator);
    if (cell == 0) {
      c.chevron(cx, kBarHeight / 2.0, 26, 5, false, kLabel);
    } else {
      c.text(kLabels[cell], cx, kBarHeight / 2, 2, kLabel);
    }
  }
  return c;
}

Canvas draw_start_page() {
  Canvas c(kPageWidth, kPageHeight, kPageBottom);
  c.vertical_gradient(kPageTop, kPageBottom);
  // A phone, as an outline with a screen, above the text.
  const double px = kPageWidth / 2.0 - 45, py = 70;
  c.rounded_rect(px, py, 90, 160, 16, kPageText);
  c.rounded_rect(px + 6, py + 6, 78, 148, 11, kPageTop);
  c.rounded_rect(px + 12, py + 22, 66, 112, 4, mix(kPageTop, kPressed, 0.5));
  c.fill_rect(int(px) + 35, int(py) + 12, 20, 3, kPageText);
  c.rounded_rect(px + 38, py + 140, 14, 8, 4, kPageText);
  c.text("CONNECTING TO PHONE", kPageWidth / 2, 300, 4, kPageText);
  c.text("PLEASE WAIT", kPageWidth / 2, 350, 2, kPageDim);
  for (int i = 0; i < 3; ++i) {
    c.rounded_rect(kPageWidth / 2.0 - 34 + i * 26, 390, 16, 16, 8, i == 0 ? kPressed : kPageDim);
  }
  return c;
}

Canvas draw_warning_page() {
  Canvas c(kPageWidth, kPageHeight, kWarnBottom);
  c.vertical_gradient(kWarnTop, kWarnBottom);
  // A warning triangle with an exclamation mark.
  const double cx = kPageWidth / 2.0, top = 60, bottom = 190, half = 75;
  c.stroke(cx, top, cx - half, bottom, 12, kAmber);
  c.stroke(cx - half, bottom, cx + half, bottom, 12, kAmber);
  c.stroke(cx + half, bottom, cx, top, 12, kAmber);
  c.stroke(cx, top + 45, cx, bottom - 42, 12, kAmber);
  c.rounded_rect(cx - 7, bottom - 27, 14, 14, 7, kAmber);
  c.text("FOR YOUR SAFETY", kPageWidth / 2, 260, 5, kAmber);
  c.text("PHONE SCREEN HIDDEN WHILE DRIVING", kPageWidth / 2, 330, 3, kPageText);
  c.text("IT RETURNS WHEN THE CAR SLOWS DOWN", kPageWidth / 2, 380, 2, kPageDim);
  return c;
}

bool write(const std::filesystem::path& dir, const char* name, const Canvas& c) {
  const std::string path = (dir / name).string();
  if (!hu::write_bmp24(path, c.width(), c.height(), c.data())) {
    std::fprintf(stderr, "kslink-bitmaps: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool make_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "kslink-bitmaps: cannot make folder %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    return false;
  }
  return true;
}

bool write_buttons(const std::filesystem::path& dir) {
  if (!make_folder(dir)) return false;
  // btn4..btn9 show one cell pressed each, in the order of the buttons' numbers in the
  // image table: 7 (cell 0), 3 (cell 1), 2 (cell 2), 4 (cell 3), 6 (cell 4), 5 (cell 5).
  bool ok = write(dir, "mirrorlink_btn1.bmp", draw_handle(false)) &&
            write(dir, "mirrorlink_btn2.bmp", draw_handle(true)) &&
            write(dir, "mirrorlink_btn3.bmp", draw_bar(kNoCell));
  for (int cell = 0; ok && cell < kCells; ++cell) {
    const std::string name = "mirrorlink_btn" + std::to_string(4 + cell) + ".bmp";
    ok = write(dir, name.c_str(), draw_bar(cell));
  }
  // The animation frames blend the open bar with this: the bar's shape without labels, so
  // that the labels fade in as the bar opens.
  return ok && write(dir, "mirrorlink_btn10.bmp", draw_bar_shape());
}

bool write_pages(const std::filesystem::path& dir) {
  return make_folder(dir) && write(dir, "startpage.bmp", draw_start_page()) &&
         write(dir, "warningpage.bmp", draw_warning_page());
}

int usage(std::FILE* out) {
  std::fprintf(out,
               "usage: kslink-bitmaps [--buttons DIR] [--pages DIR]\n"
               "  --buttons DIR  write mirrorlink_btn1.bmp .. mirrorlink_btn10.bmp into DIR\n"
               "  --pages DIR    write startpage.bmp and warningpage.bmp into DIR\n");
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string buttons, pages;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(stdout);
    std::string* target = arg == "--buttons" ? &buttons : arg == "--pages" ? &pages : nullptr;
    if (target == nullptr || i + 1 >= argc || *argv[i + 1] == '\0') {
      std::fprintf(stderr, "kslink-bitmaps: %s %s\n", argv[i],
                   target == nullptr ? "is not an option" : "needs a folder");
      return usage(stderr);
    }
    *target = argv[++i];
  }
  if (buttons.empty() && pages.empty()) return usage(stderr);
  if (!buttons.empty() && !write_buttons(buttons)) return 1;
  if (!pages.empty() && !write_pages(pages)) return 1;
  return 0;
}
