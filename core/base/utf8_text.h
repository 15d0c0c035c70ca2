// Well-formed UTF-8 as the Unicode standard defines it (its table of byte
// ranges), for text that comes from file names: any byte string the file
// system allows, which JSON and terminals do not.
#pragma once

#include <cstddef>
#include <string>

namespace korv {

// Length of the well-formed UTF-8 sequence at text[at] (1 to 4), or 0 when
// the bytes there are none: a stray continuation byte, an overlong form
// (C0 80 for NUL), a surrogate (ED A0 80), a code point above U+10FFFF, or
// a sequence cut short by the end of the text.
inline size_t utf8_sequence_length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
    const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return 1;
    // The allowed range of the second byte depends on the first.
    unsigned lo = 0x80, hi = 0xBF;
    size_t n = 0;
    if (in(b0, 0xC2, 0xDF)) n = 2;
    else if (b0 == 0xE0) n = 3, lo = 0xA0;
    else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) n = 3;
    else if (b0 == 0xED) n = 3, hi = 0x9F;
    else if (b0 == 0xF0) n = 4, lo = 0x90;
    else if (in(b0, 0xF1, 0xF3)) n = 4;
    else if (b0 == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    if (!in(byte(1), lo, hi)) return 0;
    for (size_t i = 2; i < n; ++i)
        if (!in(byte(i), 0x80, 0xBF)) return 0;
    return n;
}

// `text` with each byte that starts no well-formed sequence replaced by
// U+FFFD: what a name reads back as from JSON, which holds only Unicode.
inline std::string utf8_replacing_invalid(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace korv
