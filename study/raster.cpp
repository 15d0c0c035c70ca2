/*
 * Draws rectangles and text into an RGB pixel buffer in memory and encodes the buffer as a PNG.
 * All drawing ends in Raster::set, which drops pixels outside the picture, so callers may draw
 * across an edge. Text takes its shapes from the built-in font table, each lit font pixel becoming
 * a filled square. encode_png then reads the finished buffer, puts a filter byte before each row,
 * compresses the rows and wraps them in the chunks the format requires. The pixels lie row by row
 * from the top, three bytes each, without padding.
 */
#include "study/raster.h"

#include <cctype>

#include "compression/deflux.hpp"
#include "core/files/deflux_env.h"

namespace korv {
namespace {

// Rows of a 5x7 font, the top row first, the leftmost pixel the high bit.
struct Glyph {
    // The character this glyph stands for, matched exactly before any change of case.
    char c;
    // Only the low five bits of each row are drawn: 0b10001 lights the first and the last column.
    uint8_t rows[7];
};
// Searched from the start, so the order of entries does not matter as long as no character appears
// twice; the first would win.
const Glyph kFont[] = {
    {'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'B', {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110}},
    {'C', {0b01110, 0b10001, 0b10000, 0b10000, 0b10000, 0b10001, 0b01110}},
    {'D', {0b11110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b11110}},
    {'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
    {'F', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'G', {0b01110, 0b10001, 0b10000, 0b10111, 0b10001, 0b10001, 0b01111}},
    {'H', {0b10001, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'I', {0b01110, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'J', {0b00111, 0b00010, 0b00010, 0b00010, 0b00010, 0b10010, 0b01100}},
    {'K', {0b10001, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010, 0b10001}},
    {'L', {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111}},
    {'M', {0b10001, 0b11011, 0b10101, 0b10101, 0b10001, 0b10001, 0b10001}},
    {'N', {0b10001, 0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001}},
    {'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'P', {0b11110, 0b10001, 0b10001, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'Q', {0b01110, 0b10001, 0b10001, 0b10001, 0b10101, 0b10010, 0b01101}},
    {'R', {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001}},
    {'S', {0b01111, 0b10000, 0b10000, 0b01110, 0b00001, 0b00001, 0b11110}},
    {'T', {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'U', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'V', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100}},
    {'W', {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b10101, 0b01010}},
    {'X', {0b10001, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b10001}},
    {'Y', {0b10001, 0b10001, 0b01010, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'Z', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b11111}},
    {'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
    {'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'2', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111}},
    {'3', {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110}},
    {'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110}},
    {'6', {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000}},
    {'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'-', {0, 0, 0, 0b11111, 0, 0, 0}},
    {'_', {0, 0, 0, 0, 0, 0, 0b11111}},
    {'.', {0, 0, 0, 0, 0, 0b01100, 0b01100}},
    {',', {0, 0, 0, 0, 0b01100, 0b00100, 0b01000}},
    {':', {0, 0b01100, 0b01100, 0, 0b01100, 0b01100, 0}},
    {'%', {0b11000, 0b11001, 0b00010, 0b00100, 0b01000, 0b10011, 0b00011}},
    {'(', {0b00010, 0b00100, 0b01000, 0b01000, 0b01000, 0b00100, 0b00010}},
    {')', {0b01000, 0b00100, 0b00010, 0b00010, 0b00010, 0b00100, 0b01000}},
    {'/', {0, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0}},
    {'=', {0, 0, 0b11111, 0, 0b11111, 0, 0}},
    {'+', {0, 0b00100, 0b00100, 0b11111, 0b00100, 0b00100, 0}},
    {'>', {0b01000, 0b00100, 0b00010, 0b00001, 0b00010, 0b00100, 0b01000}},
    {'<', {0b00010, 0b00100, 0b01000, 0b10000, 0b01000, 0b00100, 0b00010}},
    // Lower case, on the same baseline (no descenders).
    {'a', {0, 0, 0b01110, 0b00001, 0b01111, 0b10001, 0b01111}},
    {'b', {0b10000, 0b10000, 0b10110, 0b11001, 0b10001, 0b10001, 0b11110}},
    {'c', {0, 0, 0b01110, 0b10000, 0b10000, 0b10001, 0b01110}},
    {'d', {0b00001, 0b00001, 0b01101, 0b10011, 0b10001, 0b10001, 0b01111}},
    {'e', {0, 0, 0b01110, 0b10001, 0b11111, 0b10000, 0b01110}},
    {'f', {0b00110, 0b01001, 0b01000, 0b11100, 0b01000, 0b01000, 0b01000}},
    {'g', {0, 0, 0b01111, 0b10001, 0b01111, 0b00001, 0b01110}},
    {'h', {0b10000, 0b10000, 0b10110, 0b11001, 0b10001, 0b10001, 0b10001}},
    {'i', {0b00100, 0, 0b01100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'j', {0b00010, 0, 0b00110, 0b00010, 0b00010, 0b10010, 0b01100}},
    {'k', {0b10000, 0b10000, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010}},
    {'l', {0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'m', {0, 0, 0b11010, 0b10101, 0b10101, 0b10001, 0b10001}},
    {'n', {0, 0, 0b10110, 0b11001, 0b10001, 0b10001, 0b10001}},
    {'o', {0, 0, 0b01110, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'p', {0, 0, 0b11110, 0b10001, 0b11110, 0b10000, 0b10000}},
    {'q', {0, 0, 0b01111, 0b10001, 0b01111, 0b00001, 0b00001}},
    {'r', {0, 0, 0b10110, 0b11001, 0b10000, 0b10000, 0b10000}},
    {'s', {0, 0, 0b01110, 0b10000, 0b01110, 0b00001, 0b11110}},
    {'t', {0b01000, 0b01000, 0b11100, 0b01000, 0b01000, 0b01001, 0b00110}},
    {'u', {0, 0, 0b10001, 0b10001, 0b10001, 0b10011, 0b01101}},
    {'v', {0, 0, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100}},
    {'w', {0, 0, 0b10001, 0b10001, 0b10101, 0b10101, 0b01010}},
    {'x', {0, 0, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001}},
    {'y', {0, 0, 0b10001, 0b10001, 0b01111, 0b00001, 0b01110}},
    {'z', {0, 0, 0b11111, 0b00010, 0b00100, 0b01000, 0b11111}},
};
// A hollow box, so that a character the font lacks shows as a gap in the font and does not vanish
// from the text.
const uint8_t kUnknown[7] = {0b11111, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b11111};

// The pointer returned leads into static tables and stays valid for the whole run; it is never
// null.
const uint8_t* glyph_rows(char c) {
    for (const Glyph& g : kFont)
        if (g.c == c) return g.rows;
    // The cast matters: toupper is undefined for a negative char, which bytes above 127 are where
    // char is signed.
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Glyph& g : kFont)
        if (g.c == up) return g.rows;
    return kUnknown;
}

// PNG stores its integers with the highest byte first, whatever the machine's order: 0x01020304 is
// appended as 1, 2, 3, 4.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Length, type, data, then the CRC-32 of type and data.
void put_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    // The length counts the data alone, not the type or the checksum.
    put_be32(out, static_cast<uint32_t>(data.size()));
    // Marks where the type begins, after the length, because the checksum must leave the length
    // out.
    const size_t typed_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The arguments are read from `out` before anything more is appended, so the checksum does not
    // cover itself.
    put_be32(out, deflux::zlib::checksum(true, out.data() + typed_at, out.size() - typed_at, 1));
}

}  // namespace

// The size is widened before multiplying, so that a large picture does not overflow int. Neither
// `w` nor `h` may be negative, since the product would become a huge size.
Raster::Raster(int w, int h, Rgb fill_colour) : width(w), height(h), rgb(static_cast<size_t>(w) * h * 3) {
    fill(0, 0, w, h, fill_colour);
}

void Raster::set(int x, int y, Rgb c) {
    // Clips each pixel by itself, so a shape partly outside keeps the part that is inside. Without
    // this test a negative coordinate would write outside the buffer.
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    // Three bytes per pixel: in a picture 10 wide, x = 2, y = 1 starts at byte (10 + 2) * 3 = 36.
    uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    p[0] = c[0], p[1] = c[1], p[2] = c[2];
}

// A width or height of zero or less draws nothing. Clipping is left to set, so the parts outside
// still cost a loop step per pixel.
void Raster::fill(int x, int y, int w, int h, Rgb c) {
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) set(i, j, c);
}

// Counts bytes, as draw_text does, so the two agree for any text; a character of two UTF-8 bytes
// takes two cells.
int text_width(const std::string& text, int scale) { return static_cast<int>(text.size()) * kGlyphWidth * scale; }

// (x, y) is the top left corner of the first cell. Only lit pixels are painted, so what lies
// beneath shows through the rest, and text can be drawn over an image. A newline is not a line
// break here; it is looked up like any other character.
int draw_text(Raster& r, int x, int y, const std::string& text, Rgb c, int scale) {
    for (size_t n = 0; n < text.size(); ++n) {
        const uint8_t* rows = glyph_rows(text[n]);
        // Cells have a fixed width, so each position follows from the index and not from the
        // glyphs before it.
        const int left = x + static_cast<int>(n) * kGlyphWidth * scale;
        // The mask starts at the high bit of five, 0x10, and moves right: for 0b01110 columns 1, 2
        // and 3 are lit. At scale 2 each becomes a square of 2 by 2 pixels.
        for (int row = 0; row < kGlyphHeight; ++row)
            for (int col = 0; col < 5; ++col)
                if (rows[row] & (0x10 >> col)) r.fill(left + col * scale, y + row * scale, scale, scale, c);
    }
    return text_width(text, scale);
}

std::vector<uint8_t> encode_png(const Raster& r) {
    // The fixed eight bytes that open every PNG file; they stand before the first chunk and belong
    // to none.
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> png(kSignature, kSignature + 8);

    std::vector<uint8_t> header;
    // Width, height and the five bytes below make the 13 bytes the format demands, in this order.
    // IHDR must be the first chunk.
    put_be32(header, static_cast<uint32_t>(r.width));
    put_be32(header, static_cast<uint32_t>(r.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // depth 8, RGB, deflate, adaptive filters, no interlace
    put_chunk(png, "IHDR", header);

    const size_t row_nbytes = static_cast<size_t>(r.width) * 3;
    std::vector<uint8_t> rows;
    // One extra byte per row for the filter type: a picture 2 wide and 2 high takes (6 + 1) * 2 =
    // 14 bytes before compression.
    rows.reserve((row_nbytes + 1) * r.height);
    for (int y = 0; y < r.height; ++y) {
        // Required in front of every row, even when no filter is applied; without it a decoder
        // would take the first red value for a filter type.
        rows.push_back(0);  // filter type None
        rows.insert(rows.end(), r.rgb.begin() + y * row_nbytes, r.rgb.begin() + (y + 1) * row_nbytes);
    }
    deflux::zlib::DeflateOptions options;
    // PNG wants the compressed rows in a zlib wrapper, not as a bare deflate or gzip stream.
    options.format = deflux::zlib::zlib;
    options.level = deflux_level(6);
    options.threads = deflux_threads();
    // All rows go into a single IDAT chunk, compressed as one stream.
    put_chunk(png, "IDAT", deflux::zlib::deflate(rows.data(), rows.size(), options));
    // The empty closing chunk still carries its length of zero and its checksum, and must come
    // last.
    put_chunk(png, "IEND", {});
    return png;
}

}  // namespace korv
