// DEFLATE decoder core: bit reader, two-level Huffman tables, block loop.
//
// An Inflater decodes from any bit position of an in-memory input into an
// Out record and can pause at the first block boundary at or after a given
// bit position, or once the output reaches Out::limit. Bytes already in Out
// are history for back-references.
//
// Ownership: the Inflater borrows the input and the Out; Out may own nothing
// (fixed region, buffer == nullptr) or grow a caller's Buffer. While decoding,
// Out is the authority on size; the Buffer's size is brought up to date only
// when the output grows and by the caller when it finishes (out_sync).
//
// Failure: only through status values (no messages). Memory exhaustion while
// growing throws std::bad_alloc.
//
// Thread safety: independent Inflaters may run on different threads when
// each writes its own Out; they share only the read-only fixed tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "compression/buffer.hpp"
#include "compression/checksum.hpp"
#include "compression/cpu_features.hpp"

namespace deflux {
namespace zlib {

constexpr uint64_t kNoLimit = ~uint64_t(0);
constexpr uint64_t kNoStop = ~uint64_t(0);

// Where decoded bytes go.
struct Out {
    uint8_t* data = nullptr;
    uint64_t size = 0;        // bytes written so far
    uint64_t capacity = 0;    // bytes available at data
    Buffer* buffer = nullptr; // backing buffer that may grow; null: fixed region
    uint64_t limit = kNoLimit;// soft limit: pause at a block boundary once reached
};

namespace detail {

enum Status : int32_t { done = 0, paused = 1, failed = 2 };

struct RunResult {
    int32_t status;
    uint64_t end_bit;
};

// No growth may take the output more than this far beyond Out::limit.
constexpr uint64_t kLimitSlack = 16777216;

// Brings the backing buffer up to date with the Out record.
inline void out_sync(Out& out) {
    if (!out.buffer) return;
    if (out.buffer->capacity < out.size) out.buffer->reserve(out.size);
    out.buffer->size = out.size;
}

// Makes room for `needed` bytes in total. False when the region is fixed or
// the growth would pass the limit by more than kLimitSlack.
inline bool out_grow(Out& out, uint64_t needed) {
    if (out.capacity >= needed) return true;
    if (!out.buffer) return false;
    if (needed > out.limit && needed - out.limit > kLimitSlack) return false;
    out_sync(out);
    uint64_t cap = 2 * out.capacity;
    if (cap < 65536) cap = 65536;
    if (cap < needed) cap = needed;
    if (out.buffer->capacity < cap) out.buffer->reserve(cap);
    out.data = out.buffer->data;
    out.capacity = out.buffer->capacity;
    return true;
}

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Table entry: bits 0-3 bits to drop, 4-7 kind, 8-15 extra bits (kind 1) or
// second-level index bits (kind 3), 16-31 literal, base or link target.
enum EntryKind : uint32_t { kLiteral = 0, kBase = 1, kEnd = 2, kLink = 3, kInvalid = 4 };
constexpr uint32_t kInvalidEntry = 0x40;

inline constexpr uint32_t make_entry(uint32_t drop, uint32_t kind, uint32_t extra, uint32_t value) {
    return drop | (kind << 4) | (extra << 8) | (value << 16);
}
inline constexpr uint32_t entry_drop(uint32_t e) { return e & 15; }
inline constexpr uint32_t entry_kind(uint32_t e) { return (e >> 4) & 15; }
inline constexpr uint32_t entry_extra(uint32_t e) { return (e >> 8) & 0xFF; }
inline constexpr uint32_t entry_value(uint32_t e) { return e >> 16; }

// Bits of the first-level tables; longer codes go through a second level.
constexpr int kLitRootBits = 10;
constexpr int kDistRootBits = 8;

struct HuffTable {
    std::vector<uint32_t> entries;
    int32_t root_bits = 0;
};

inline uint32_t reverse_bits(uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Builds a decoding table from code lengths (0 = unused symbol). Incomplete
// codes are accepted (unassigned codes decode as invalid); an
// over-subscribed code is rejected.
inline bool huff_table(const uint8_t* lengths, int n, int root_bits, bool distance, HuffTable& table) {
    int count[16] = {0};
    if (n < 0 || n > 320 || root_bits < 1 || root_bits > 10) return false;
    for (int s = 0; s < n; ++s) {
        if (lengths[s] > 15) return false;
        count[lengths[s]]++;
    }
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
        left = 2 * left - count[len];
        if (left < 0) return false;
    }
    uint32_t first[16] = {0};
    uint32_t code = 0;
    for (int len = 1; len <= 15; ++len) {
        code = (code + count[len - 1]) << 1;
        first[len] = code;
    }
    const uint32_t root_size = 1u << root_bits;
    const uint32_t root_mask = root_size - 1;
    table.root_bits = root_bits;
    table.entries.assign(root_size, kInvalidEntry);

    // Stored (bit-reversed) code of every symbol, and the size of each
    // second-level table.
    uint32_t rev[320];
    uint8_t sub_bits[1024] = {0};
    uint32_t next[16];
    std::memcpy(next, first, sizeof next);
    for (int s = 0; s < n; ++s) {
        int len = lengths[s];
        if (len == 0) continue;
        rev[s] = reverse_bits(next[len]++, len);
        if (len > root_bits) {
            uint32_t r = rev[s] & root_mask;
            uint8_t b = static_cast<uint8_t>(len - root_bits);
            if (b > sub_bits[r]) sub_bits[r] = b;
        }
    }
    for (uint32_t r = 0; r < root_size; ++r) {
        if (!sub_bits[r]) continue;
        uint32_t start = static_cast<uint32_t>(table.entries.size());
        table.entries[r] = make_entry(static_cast<uint32_t>(root_bits), kLink, sub_bits[r], start);
        table.entries.resize(start + (1u << sub_bits[r]), kInvalidEntry);
    }
    for (int s = 0; s < n; ++s) {
        int len = lengths[s];
        if (len == 0) continue;
        uint32_t kind, extra = 0, value = 0;
        if (!distance) {
            if (s < 256) {
                kind = kLiteral;
                value = static_cast<uint32_t>(s);
            } else if (s == 256) {
                kind = kEnd;
            } else if (s <= 285) {
                kind = kBase;
                value = kLenBase[s - 257];
                extra = kLenExtra[s - 257];
            } else {
                kind = kInvalid;
            }
        } else if (s <= 29) {
            kind = kBase;
            value = kDistBase[s];
            extra = kDistExtra[s];
        } else {
            kind = kInvalid;
        }
        uint32_t r = rev[s];
        if (len <= root_bits) {
            uint32_t e = make_entry(static_cast<uint32_t>(len), kind, extra, value);
            for (uint32_t i = r; i < root_size; i += 1u << len) table.entries[i] = e;
        } else {
            uint32_t link = table.entries[r & root_mask];
            uint32_t base = entry_value(link), b = entry_extra(link);
            uint32_t drop = static_cast<uint32_t>(len - root_bits);
            uint32_t e = make_entry(drop, kind, extra, value);
            for (uint32_t i = r >> root_bits; i < (1u << b); i += 1u << drop) table.entries[base + i] = e;
        }
    }
    return true;
}

struct FixedTables {
    HuffTable lit;
    HuffTable dist;
    FixedTables() {
        uint8_t l[288];
        for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        huff_table(l, 288, kLitRootBits, false, lit);
        uint8_t d[30];
        for (int i = 0; i < 30; ++i) d[i] = 5;
        huff_table(d, 30, kDistRootBits, true, dist);
    }
};

inline const FixedTables& fixed_tables() {
    static const FixedTables tables;
    return tables;
}

// One decoding pass. Bit position = in_pos * 8 - bit_count.
//
// Bit-buffer invariant: bit_buf holds bit_count valid bits, least
// significant first; any bits above bit_count are either zero or the true
// input bits that follow, so refills may OR the same bytes in twice.
struct Inflater {
    const uint8_t* in = nullptr;
    uint64_t in_size = 0;
    uint64_t in_pos = 0;   // next byte to load; may run past in_size (reads as zero)
    uint64_t bit_buf = 0;
    int32_t bit_count = 0;
    Out* out = nullptr;
    // Instruction level of the fast loop (cpu_features.hpp); tests set it to
    // compare the loops, which decode alike.
    int level = simd_level();

    Inflater() = default;
    Inflater(const uint8_t* data, uint64_t len, uint64_t start_bit, Out& o) { setup(data, len, start_bit, o); }

    void setup(const uint8_t* data, uint64_t len, uint64_t start_bit, Out& o) {
        in = data;
        in_size = len;
        out = &o;
        in_pos = start_bit / 8;
        bit_buf = 0;
        bit_count = 0;
        refill();
        drop(static_cast<int>(start_bit % 8));
    }

    uint64_t bit_pos() const { return in_pos * 8 - static_cast<uint64_t>(bit_count); }

    // Afterwards 56 to 63 bits are valid.
    void refill() {
        if (in_pos + 8 <= in_size) {
            bit_buf |= load64le(in + in_pos) << bit_count;
            in_pos += static_cast<uint64_t>(63 - bit_count) >> 3;
            bit_count |= 56;
        } else {
            while (bit_count < 56) {
                if (in_pos < in_size) bit_buf |= static_cast<uint64_t>(in[in_pos]) << bit_count;
                in_pos += 1;
                bit_count += 8;
            }
        }
    }

    uint32_t peek(int n) const { return static_cast<uint32_t>(bit_buf & ((uint64_t(1) << n) - 1)); }
    void drop(int n) {
        bit_buf >>= n;
        bit_count -= n;
    }
    uint32_t take(int n) {
        uint32_t v = peek(n);
        drop(n);
        return v;
    }

    // Looks up and consumes one symbol's code (at most 15 bits present needed).
    uint32_t decode(const HuffTable& t) {
        uint32_t e = t.entries[bit_buf & ((uint64_t(1) << t.root_bits) - 1)];
        if (entry_kind(e) == kLink) {
            drop(t.root_bits);
            e = t.entries[entry_value(e) + (bit_buf & ((uint64_t(1) << entry_extra(e)) - 1))];
        }
        drop(static_cast<int>(entry_drop(e)));
        return e;
    }

    // Dynamic block header (after the 3 block-header bits).
    bool header(HuffTable& lit, HuffTable& dist) {
        if (bit_count < 14) refill();
        int nlen = static_cast<int>(take(5)) + 257;
        int ndist = static_cast<int>(take(5)) + 1;
        int ncl = static_cast<int>(take(4)) + 4;
        if (nlen > 286 || ndist > 30) return false;
        uint8_t cl[19] = {0};
        for (int i = 0; i < ncl; ++i) {
            if (bit_count < 3) refill();
            cl[kClOrder[i]] = static_cast<uint8_t>(take(3));
        }
        int count[8] = {0};
        for (int k = 0; k < 19; ++k) count[cl[k]]++;
        int left = 1;
        for (int len = 1; len <= 7; ++len) {
            left = 2 * left - count[len];
            if (left < 0) return false;
        }
        uint32_t next[8] = {0};
        uint32_t code = 0;
        count[0] = 0;
        for (int len = 1; len <= 7; ++len) {
            code = (code + count[len - 1]) << 1;
            next[len] = code;
        }
        // Direct table over 7 bits: symbol in the low byte, length above.
        uint16_t tbl[128] = {0};
        for (int k = 0; k < 19; ++k) {
            int c = cl[k];
            if (!c) continue;
            uint32_t r = reverse_bits(next[c]++, c);
            for (uint32_t i = r; i < 128; i += 1u << c) tbl[i] = static_cast<uint16_t>(k | (c << 8));
        }
        uint8_t lens[286 + 30];
        const int total = nlen + ndist;
        int i = 0;
        while (i < total) {
            if (bit_count <= 13) refill();
            uint16_t e = tbl[bit_buf & 127];
            int c = e >> 8;
            if (c == 0) return false;
            drop(c);
            int sym = e & 0xFF;
            if (sym < 16) {
                lens[i++] = static_cast<uint8_t>(sym);
                continue;
            }
            uint8_t v = 0;
            int rep;
            if (sym == 16) {
                if (i == 0) return false;
                v = lens[i - 1];
                rep = 3 + static_cast<int>(take(2));
            } else if (sym == 17) {
                rep = 3 + static_cast<int>(take(3));
            } else {
                rep = 11 + static_cast<int>(take(7));
            }
            if (i + rep > total) return false;
            std::memset(lens + i, v, static_cast<size_t>(rep));
            i += rep;
        }
        if (lens[256] == 0) return false;
        if (!huff_table(lens, nlen, kLitRootBits, false, lit)) return false;
        return huff_table(lens + nlen, ndist, kDistRootBits, true, dist);
    }

    // One symbol with every check, for the stretches near the end of the
    // input or the output. Returns 0 after a literal or match, 1 at the end
    // of the block, 2 on failure.
    int careful_symbol(const HuffTable& lt, const HuffTable& dt) {
        if (bit_count < 48) refill();
        uint32_t e = decode(lt);
        uint32_t kind = entry_kind(e);
        Out& o = *out;
        if (kind == kLiteral) {
            if (!out_grow(o, o.size + 1)) return 2;
            o.data[o.size++] = static_cast<uint8_t>(entry_value(e));
        } else if (kind == kEnd) {
            return 1;
        } else if (kind == kBase) {
            uint64_t length = entry_value(e) + take(static_cast<int>(entry_extra(e)));
            e = decode(dt);
            if (entry_kind(e) != kBase) return 2;
            uint64_t dist = entry_value(e) + take(static_cast<int>(entry_extra(e)));
            if (dist > o.size) return 2;
            bool fast;
            if (o.capacity >= o.size + length + 8) {
                fast = true;
            } else if (!o.buffer) {
                if (o.capacity < o.size + length) return 2;
                fast = false;
            } else if (out_grow(o, o.size + length + 8)) {
                fast = true;
            } else {
                if (!out_grow(o, o.size + length)) return 2;
                fast = false;
            }
            uint8_t* d = o.data + o.size;
            const uint8_t* s = d - dist;
            if (fast && dist >= 8) {
                uint8_t* end = d + length;
                do {
                    std::memcpy(d, s, 8);
                    d += 8;
                    s += 8;
                } while (d < end);
            } else {
                for (uint64_t k = 0; k < length; ++k) d[k] = s[k];
            }
            o.size += length;
        } else {
            return 2;
        }
        // Stop as soon as the block has used bits beyond the input, so a
        // cut-off stream cannot keep producing output from the zero fill.
        if (bit_pos() > in_size * 8) return 2;
        return 0;
    }

    // Symbols of one block up to and including the end-of-block code.
    //
    // Fast loop invariants, each margin derived below and checked at compile
    // time:
    //  - input: kFastInBytes readable bytes at in_pos, so one unaligned word
    //    refill tops the buffer up to kRefillBits valid bits with no bounds
    //    check; that covers the longest step between refills, a length code
    //    with its extra bits and a distance code with its extra bits, or
    //    kLiteralsPerRefill literals;
    //  - output: kFastOutMargin bytes of room, the longest match plus the
    //    overrun of the widest store a copy makes past the match's end, so
    //    copies never check the end of the output;
    //  - bits above bit_count are zero or the true input bits that follow,
    //    so a refill may OR the same bytes in twice.
    // Whatever breaks an invariant (the last bytes of the input, a full or
    // nearly full output) goes to careful_symbol, one checked symbol at a
    // time, and the fast loop resumes once the margins hold again.
    static constexpr uint64_t kFastInBytes = 8;
    static constexpr int kRefillBits = 56;
    static constexpr int kMaxCodeBits = 15;
    static constexpr int kMaxLenExtra = 5;
    static constexpr int kMaxDistExtra = 13;
    static constexpr int kLiteralsPerRefill = 3;
    static constexpr uint64_t kMaxMatch = 258;
    static constexpr uint64_t kCopyOverrun = 32;
    static constexpr uint64_t kFastOutMargin = kMaxMatch + kCopyOverrun;
    static_assert(kRefillBits == 64 - 8, "a word refill at any bit count adds whole bytes up to 56 bits or more");
    static_assert(kFastInBytes * 8 == 64, "the refill reads one 64-bit word");
    static_assert(kMaxCodeBits + kMaxLenExtra + kMaxCodeBits + kMaxDistExtra <= kRefillBits,
                  "a whole match decodes from one refill");
    static_assert(kMaxCodeBits + (kLiteralsPerRefill - 1) * kLitRootBits <= kRefillBits,
                  "a literal of any length and the root-table literals after it decode from one refill");
    static_assert(kFastOutMargin >= kMaxMatch + kLiteralsPerRefill, "literals fit the margin");
    static_assert(kCopyOverrun >= 32 - 3, "the unconditional 32 bytes of a match of 3");
    static_assert(kCopyOverrun >= 16, "copies store 16 bytes at a time and stop at most 15 bytes past the end");

    // Copies a match of `length` bytes from `dist` bytes back, writing at
    // most kCopyOverrun bytes past its end (loads only ever read bytes
    // already in place: a 16-byte load from 16 or more bytes back). Periods below 16 are widened to
    // a pattern once and then only stored, at steps that are a multiple of
    // the period, so no load waits on a store that has just been made.
    static inline void copy_match(uint8_t* d, uint64_t dist, uint64_t length) {
        uint8_t* const end = d + length;
        const uint8_t* s = d - dist;
        if (dist >= 16) {
            // Most matches are short: two unconditional stores cover up to
            // 32 bytes without a branch that depends on the length.
            std::memcpy(d, s, 16);
            std::memcpy(d + 16, s + 16, 16);
            d += 32;
            s += 32;
            while (d < end) {
                std::memcpy(d, s, 16);
                d += 16;
                s += 16;
            }
            return;
        }
        uint64_t w0, w1;
        if (dist == 1) {
            w0 = w1 = uint64_t(s[0]) * 0x0101010101010101ull;
        } else {
            for (int k = 0; k < 16; ++k) d[k] = s[k];
            std::memcpy(&w0, d, 8);
            std::memcpy(&w1, d + 8, 8);
        }
        const uint64_t step = 16 - 16 % dist;
        while (d < end) {
            std::memcpy(d, &w0, 8);
            std::memcpy(d + 8, &w1, 8);
            d += step;
        }
    }

    bool codes(const HuffTable& lt, const HuffTable& dt) {
#ifdef DEFLUX_X86_SIMD
        if (level >= kAvx2) return codes_bmi2(lt, dt);
#endif
        return codes_loop(lt, dt);
    }

#ifdef DEFLUX_X86_SIMD
    // The same loop compiled for BMI1/BMI2: shifts and masks by a count in
    // any register (shrx, bzhi) shorten the chain from one table lookup to
    // the next.
    __attribute__((target("bmi,bmi2"))) bool codes_bmi2(const HuffTable& lt, const HuffTable& dt) {
        return codes_loop(lt, dt);
    }
#endif

    __attribute__((always_inline)) inline bool codes_loop(const HuffTable& lt, const HuffTable& dt) {
        const uint32_t* L = lt.entries.data();
        const uint32_t* D = dt.entries.data();
        const uint64_t lmask = (uint64_t(1) << lt.root_bits) - 1;
        const uint64_t dmask = (uint64_t(1) << dt.root_bits) - 1;
        const int lroot = lt.root_bits, droot = dt.root_bits;
        const uint8_t* const src = in;
        const uint64_t src_size = in_size;
        for (;;) {
            Out& o = *out;
            uint8_t* dst = o.data;
            uint64_t size = o.size;
            const uint64_t cap = o.capacity;
            uint64_t pos = in_pos;
            uint64_t bb = bit_buf;
            int bc = bit_count;
            int result = -1;
            while (pos + kFastInBytes <= src_size && cap - size >= kFastOutMargin) {
                bb |= load64le(src + pos) << bc;
                pos += static_cast<uint64_t>(63 - bc) >> 3;
                bc |= kRefillBits;
                uint32_t e = L[bb & lmask];
                if (entry_kind(e) == kLink) {
                    bb >>= lroot;
                    bc -= lroot;
                    e = L[entry_value(e) + (bb & ((uint64_t(1) << entry_extra(e)) - 1))];
                }
                bb >>= entry_drop(e);
                bc -= static_cast<int>(entry_drop(e));
                uint32_t kind = entry_kind(e);
                if (kind == kLiteral) {
                    dst[size++] = static_cast<uint8_t>(entry_value(e));
                    // Further literals from the same refill while their codes
                    // are in the root table.
                    e = L[bb & lmask];
                    if (entry_kind(e) != kLiteral) continue;
                    bb >>= entry_drop(e);
                    bc -= static_cast<int>(entry_drop(e));
                    dst[size++] = static_cast<uint8_t>(entry_value(e));
                    e = L[bb & lmask];
                    if (entry_kind(e) != kLiteral) continue;
                    bb >>= entry_drop(e);
                    bc -= static_cast<int>(entry_drop(e));
                    dst[size++] = static_cast<uint8_t>(entry_value(e));
                    continue;
                }
                if (kind != kBase) {
                    result = kind == kEnd ? 1 : 2;
                    break;
                }
                uint32_t xl = entry_extra(e);
                uint64_t length = entry_value(e) + (bb & ((uint64_t(1) << xl) - 1));
                bb >>= xl;
                bc -= static_cast<int>(xl);
                e = D[bb & dmask];
                if (entry_kind(e) == kLink) {
                    bb >>= droot;
                    bc -= droot;
                    e = D[entry_value(e) + (bb & ((uint64_t(1) << entry_extra(e)) - 1))];
                }
                bb >>= entry_drop(e);
                bc -= static_cast<int>(entry_drop(e));
                if (entry_kind(e) != kBase) {
                    result = 2;
                    break;
                }
                uint32_t xd = entry_extra(e);
                uint64_t dist = entry_value(e) + (bb & ((uint64_t(1) << xd) - 1));
                bb >>= xd;
                bc -= static_cast<int>(xd);
                if (dist > size) {
                    result = 2;
                    break;
                }
                copy_match(dst + size, dist, length);
                size += length;
            }
            in_pos = pos;
            bit_buf = bb;
            bit_count = bc;
            o.size = size;
            if (result == 1) return true;
            if (result == 2) return false;
            int r = careful_symbol(lt, dt);
            if (r == 1) return true;
            if (r == 2) return false;
        }
    }

    // Decodes blocks until the final one (done), a block boundary at or past
    // `stop` or with the output at its limit (paused), or an error (failed).
    RunResult run(uint64_t stop) {
        HuffTable dyn_lit, dyn_dist;
        for (;;) {
            uint64_t p = bit_pos();
            if (p >= stop || out->size >= out->limit) return {paused, p};
            if (bit_count < 3) refill();
            bool final = take(1) != 0;
            uint32_t type = take(2);
            if (type == 0) {
                drop(bit_count & 7);
                if (bit_count < 32) refill();
                uint32_t len = take(16);
                uint32_t nlen = take(16);
                if (nlen != (len ^ 0xFFFF)) return {failed, bit_pos()};
                in_pos -= static_cast<uint64_t>(bit_count / 8);
                bit_buf = 0;
                bit_count = 0;
                if (in_pos > in_size || len > in_size - in_pos) return {failed, bit_pos()};
                Out& o = *out;
                if (!out_grow(o, o.size + len)) {
                    // A fixed region keeps what fits.
                    if (!o.buffer && o.capacity > o.size) {
                        std::memcpy(o.data + o.size, in + in_pos, static_cast<size_t>(o.capacity - o.size));
                        o.size = o.capacity;
                    }
                    return {failed, bit_pos()};
                }
                if (len) std::memcpy(o.data + o.size, in + in_pos, len);
                o.size += len;
                in_pos += len;
            } else if (type == 1) {
                const FixedTables& f = fixed_tables();
                if (!codes(f.lit, f.dist)) return {failed, bit_pos()};
            } else if (type == 2) {
                if (!header(dyn_lit, dyn_dist) || !codes(dyn_lit, dyn_dist)) return {failed, bit_pos()};
            } else {
                return {failed, bit_pos()};
            }
            p = bit_pos();
            if (p > in_size * 8) return {failed, p};
            if (final) return {done, p};
        }
    }
};

}  // namespace detail
}  // namespace zlib
}  // namespace deflux
