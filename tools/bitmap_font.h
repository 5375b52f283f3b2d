// A tiny built-in pixel font for the generated bitmaps: 5 x 7 glyphs for the capital
// letters, the digits and a few signs.
#pragma once

#include <cstdint>
#include <string_view>

namespace bitmap_font {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kAdvance = kGlyphWidth + 1;  // one blank column between glyphs

// Seven rows, top first; bit 4 is the leftmost pixel of a row. Lower-case letters use the
// capital's glyph; a character without a glyph (and space) is blank.
const uint8_t* glyph(char c);

// Width in font pixels of a line of text (no trailing blank column).
constexpr int text_width(std::string_view text) {
  return text.empty() ? 0 : int(text.size()) * kAdvance - 1;
}

}  // namespace bitmap_font
