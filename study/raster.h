// An RGB picture in memory, the few drawing operations QC pictures need
// (filled boxes, text in a built-in 5x7 pixel font), and its PNG encoding.
// The PNG is written with the project's own zlib stream and CRC-32: no
// image library is involved.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korv {

using Rgb = std::array<uint8_t, 3>;

struct Raster {
    Raster(int width, int height, Rgb fill);
    int width;
    int height;
    std::vector<uint8_t> rgb;  // rows top to bottom, 3 bytes per pixel
    void set(int x, int y, Rgb c);  // ignores pixels outside
    void fill(int x, int y, int w, int h, Rgb c);
};

// Glyph cell of the font at scale 1: 5x7 pixels plus one column of spacing.
constexpr int kGlyphWidth = 6;
constexpr int kGlyphHeight = 7;

// Draws `text` with its top left corner at (x, y), each font pixel a
// scale x scale square: letters in both cases, digits and the punctuation
// of names and numbers; characters without a glyph are drawn as a box.
// Returns the width drawn in pixels.
int draw_text(Raster& r, int x, int y, const std::string& text, Rgb c, int scale);
int text_width(const std::string& text, int scale);

// 8-bit RGB PNG: signature, IHDR, one IDAT holding the zlib stream of the
// rows (each with filter type 0), IEND; every chunk with its CRC-32.
std::vector<uint8_t> encode_png(const Raster& r);

}  // namespace korv
