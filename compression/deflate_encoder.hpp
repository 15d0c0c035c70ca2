// DEFLATE encoder for one chunk at a time: hash-chain match finder over a
// 32 KiB window, greedy (levels 1-3) or lazy (levels 4-9) parsing, and blocks
// written as stored, fixed or dynamic Huffman by their exact bit counts.
// Level 6, the default, has a match finder of its own (chains keyed on four
// bytes, see lazy4); the other levels keep the three-byte chains and their
// output.
//
// The encoder never writes a final block: the caller closes each chunk and
// the stream. Output goes into a Buffer through a BitWriter; the bits of the
// last partial byte stay in the BitWriter.
//
// Ownership: a Deflater borrows the chunk it compresses; it is reused for
// every chunk one worker takes (reset per chunk).
// Failure: none of its own; growing the output may throw std::bad_alloc.
// Thread safety: one Deflater and BitWriter per thread; deflate_tables() is a
// read-only function-local static.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "compression/buffer.hpp"
#include "compression/checksum.hpp"
#include "compression/inflate_core.hpp"

namespace deflux {
namespace zlib {
namespace detail {

struct LevelParams {
    uint16_t good_length;
    uint16_t max_lazy;
    uint16_t nice_length;
    uint16_t max_chain;
    uint16_t use_lazy;
};

constexpr LevelParams kLevels[10] = {
    {0, 0, 0, 0, 0},          {4, 4, 8, 4, 0},        {4, 5, 16, 8, 0},       {4, 6, 32, 32, 0},
    {4, 4, 16, 16, 1},        {8, 16, 32, 32, 1},     {8, 6, 258, 88, 1},     {8, 32, 128, 256, 1},
    {32, 128, 258, 1024, 1},  {32, 258, 258, 4096, 1},
};

constexpr uint8_t xbits[3] = {2, 3, 7};

struct DeflateTables {
    uint8_t len_code[259] = {0};
    uint8_t dist_low[256] = {0};
    uint8_t dist_high[256] = {0};
    uint8_t fixed_lit_len[289] = {0};
    uint16_t fixed_lit_code[288] = {0};
    uint8_t fixed_dist_len[30] = {0};
    uint16_t fixed_dist_code[30] = {0};

    DeflateTables() {
        for (int c = 0; c < 29; ++c)
            for (int l = kLenBase[c]; l < kLenBase[c] + (1 << kLenExtra[c]) && l <= 258; ++l)
                len_code[l] = static_cast<uint8_t>(c);
        len_code[258] = 28;
        for (int d = 0; d < 30; ++d)
            for (int v = kDistBase[d]; v < kDistBase[d] + (1 << kDistExtra[d]); ++v) {
                if (v <= 256)
                    dist_low[v - 1] = static_cast<uint8_t>(d);
                else
                    dist_high[(v - 1) >> 7] = static_cast<uint8_t>(d);
            }
        for (int i = 0; i < 288; ++i) fixed_lit_len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        canonical_codes(fixed_lit_len, 288, fixed_lit_code);
        for (int i = 0; i < 30; ++i) fixed_dist_len[i] = 5;
        canonical_codes(fixed_dist_len, 30, fixed_dist_code);
    }

    // Canonical codes of the lengths, bit-reversed for writing LSB first.
    static void canonical_codes(const uint8_t* lengths, int n, uint16_t* codes) {
        int count[16] = {0};
        for (int s = 0; s < n; ++s) count[lengths[s]]++;
        count[0] = 0;
        uint32_t next[16] = {0};
        uint32_t code = 0;
        for (int l = 1; l <= 15; ++l) {
            code = (code + count[l - 1]) << 1;
            next[l] = code;
        }
        for (int s = 0; s < n; ++s)
            codes[s] = lengths[s] ? static_cast<uint16_t>(reverse_bits(next[lengths[s]]++, lengths[s])) : 0;
    }
};

inline const DeflateTables& deflate_tables() {
    static const DeflateTables tables;
    return tables;
}

inline uint32_t dist_code(uint32_t d) {
    const DeflateTables& t = deflate_tables();
    return d <= 256 ? t.dist_low[d - 1] : t.dist_high[(d - 1) >> 7];
}

// Code lengths of a minimum-redundancy code for freq[0, n), limited to
// maxbits. With fewer than two used symbols, symbols 0 and 1 fill in so the
// code stays decodable.
inline void huff_lengths(const uint32_t* freq, int n, int maxbits, uint8_t* lengths) {
    std::memset(lengths, 0, static_cast<size_t>(n));
    uint32_t sym[320];
    int m = 0;
    for (int s = 0; s < n; ++s)
        if (freq[s]) sym[m++] = static_cast<uint32_t>(s);
    if (m == 0) {
        lengths[0] = lengths[1] = 1;
        return;
    }
    if (m == 1) {
        lengths[sym[0]] = 1;
        lengths[sym[0] == 0 ? 1 : 0] = 1;
        return;
    }
    std::sort(sym, sym + m, [freq](uint32_t a, uint32_t b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });
    // In-place minimum-redundancy lengths (Moffat & Katajainen). A[] first
    // holds the sorted weights, then parent pointers, then depths.
    uint32_t A[320];
    for (int i = 0; i < m; ++i) A[i] = freq[sym[i]];
    A[0] += A[1];
    int root = 0, leaf = 2;
    for (int next = 1; next < m - 1; ++next) {
        if (leaf >= m || A[root] < A[leaf]) {
            A[next] = A[root];
            A[root++] = static_cast<uint32_t>(next);
        } else {
            A[next] = A[leaf++];
        }
        if (leaf >= m || (root < next && A[root] < A[leaf])) {
            A[next] += A[root];
            A[root++] = static_cast<uint32_t>(next);
        } else {
            A[next] += A[leaf++];
        }
    }
    A[m - 2] = 0;
    for (int next = m - 3; next >= 0; --next) A[next] = A[A[next]] + 1;
    {
        int avbl = 1, used = 0, depth = 0, r = m - 2, next = m - 1;
        while (avbl > 0) {
            while (r >= 0 && static_cast<int>(A[r]) == depth) {
                ++used;
                --r;
            }
            while (avbl > used) {
                A[next--] = static_cast<uint32_t>(depth);
                --avbl;
            }
            avbl = 2 * used;
            ++depth;
            used = 0;
        }
    }
    // Lengths per value; A[0] (lightest) is the longest.
    uint32_t count[321] = {0};
    int longest = static_cast<int>(A[0]);
    for (int i = 0; i < m; ++i) count[A[i]]++;
    if (longest > maxbits) {
        for (int l = maxbits + 1; l <= longest; ++l) {
            count[maxbits] += count[l];
            count[l] = 0;
        }
        uint64_t K = 0;
        for (int l = 1; l <= maxbits; ++l) K += uint64_t(count[l]) << (maxbits - l);
        while (K > (uint64_t(1) << maxbits)) {
            count[maxbits]--;
            if (maxbits > 1) {
                int l = maxbits - 1;
                while (l > 0 && count[l] == 0) --l;
                if (l > 0) {
                    count[l]--;
                    count[l + 1] += 2;
                }
            }
            --K;
        }
        longest = maxbits;
    }
    int i = 0;
    for (int l = longest; l >= 1; --l)
        for (uint32_t k = 0; k < count[l]; ++k) lengths[sym[i++]] = static_cast<uint8_t>(l);
}

struct BitWriter {
    Buffer* out = nullptr;
    uint64_t bit_buf = 0;
    int32_t bit_count = 0;

    explicit BitWriter(Buffer& b) : out(&b) {}

    // n <= 32 bits of v (higher bits of v must be zero).
    void put(uint64_t v, int n) {
        bit_buf |= v << bit_count;
        bit_count += n;
        if (bit_count > 31) {
            if (out->capacity - out->size < 4) out->grow_for(4);
            uint32_t w = static_cast<uint32_t>(bit_buf);
            uint8_t* p = out->data + out->size;
            p[0] = static_cast<uint8_t>(w);
            p[1] = static_cast<uint8_t>(w >> 8);
            p[2] = static_cast<uint8_t>(w >> 16);
            p[3] = static_cast<uint8_t>(w >> 24);
            out->size += 4;
            bit_buf >>= 32;
            bit_count -= 32;
        }
    }

    void align() {
        while (bit_count > 0) {
            out->push(static_cast<uint8_t>(bit_buf));
            bit_buf >>= 8;
            bit_count -= 8;
        }
        bit_buf = 0;
        bit_count = 0;
    }
};

struct Deflater {
    static constexpr uint32_t kWindow = 32768;
    static constexpr uint32_t kWindowMask = kWindow - 1;
    static constexpr uint64_t kSymbolLimit = 32765;  // a block is written once count passes this

    int32_t level = 0;
    uint16_t good_length = 0;
    uint16_t max_lazy = 0;
    uint16_t nice_length = 0;
    uint16_t max_chain = 0;
    uint16_t use_lazy = 0;
    std::vector<uint32_t> head;  // per hash: 1 + latest position, 0 none
    // Per position mod 32768: distance back to the previous position with
    // the same hash, 0 for none within the window. Sixteen bits keep the
    // table at 64 KiB, so the chain walk (a serial chase through it) mostly
    // stays in the first-level cache.
    std::vector<uint16_t> prev;
    // Level 6 only (four_byte_chains): heads of the chains keyed on four
    // bytes, and per three-byte hash the latest position (1 + position).
    static constexpr int kHead4Bits = 15;
    static constexpr int kHead3Bits = 14;
    bool four_byte_chains = false;
    // Element mode (level 6): data made of 4-byte elements, such as float
    // maps, is told by its long matches, which then span whole elements
    // (length and distance multiples of 4); text and byte images give such
    // matches one time in sixteen. A class map holds few distinct values, so
    // on chains keyed on four bytes nearly every link is a one-element match
    // and the search waded through dozens of them to reach one of two
    // elements. In element mode positions are entered keyed on their first
    // eight bytes instead: every link then offers two elements or more, the
    // first one found is usually the nearest, and a short rest
    // (kLinksAfterGood) looks for a longer one. Shorter matches come from
    // the latest position with the same three-byte hash, at any length it
    // reaches. Against four-byte chains searched until a match of 8 bytes
    // turned up (up to 256 links), this gave the maps 1.7 to 2.2 times the
    // speed at a slightly smaller size. Every kModeMatches long matches set
    // the mode for what follows; every chunk starts without it, and chains
    // entered under the other key only cost a failed compare.
    static constexpr uint32_t kModeMatches = 64;
    static constexpr uint32_t kElementChain = 32;
    static constexpr uint32_t kLinksAfterGood = 20;
    bool element_mode = false;
    uint32_t long_matches = 0;
    uint32_t element_matches = 0;
    std::vector<uint32_t> head4;
    std::vector<uint32_t> head3;
    std::vector<uint32_t> syms;  // literal b: b << 16; match: (length << 16) | distance
    uint64_t count = 0;
    uint32_t lit_freq[286] = {0};
    uint32_t dist_freq[30] = {0};
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    uint64_t block_start = 0;
    uint64_t pos = 0;

    explicit Deflater(int lvl) {
        level = lvl < 0 ? 0 : lvl > 9 ? 9 : lvl;
        const LevelParams& p = kLevels[level];
        good_length = p.good_length;
        max_lazy = p.max_lazy;
        nice_length = p.nice_length;
        max_chain = p.max_chain;
        use_lazy = p.use_lazy;
        four_byte_chains = level == 6;
        if (four_byte_chains) {
            head4.assign(size_t(1) << kHead4Bits, 0);
            head3.assign(size_t(1) << kHead3Bits, 0);
        } else if (level > 0) {
            head.assign(kWindow, 0);
        }
        if (level > 0) {
            prev.assign(kWindow, 0);
            syms.assign(kWindow, 0);
        }
    }

    void reset(const uint8_t* chunk, uint64_t n) {
        if (!head.empty()) std::fill(head.begin(), head.end(), 0u);
        if (!head4.empty()) std::fill(head4.begin(), head4.end(), 0u);
        if (!head3.empty()) std::fill(head3.begin(), head3.end(), 0u);
        data = chunk;
        len = n;
        count = 0;
        std::memset(lit_freq, 0, sizeof lit_freq);
        std::memset(dist_freq, 0, sizeof dist_freq);
        block_start = 0;
        pos = 0;
        element_mode = false;
        long_matches = element_matches = 0;
    }

    // Of the three bytes at i; one word load where a fourth byte is there to
    // read (every position but the chunk's last three).
    uint32_t hash(uint64_t i) const {
        uint32_t v = i + 4 <= len ? load32le(data + i) & 0xFFFFFFu
                                  : uint32_t(data[i]) | (uint32_t(data[i + 1]) << 8) | (uint32_t(data[i + 2]) << 16);
        return (v * 0x9E3779B1u) >> 17;
    }

    // Enters position i (3 bytes must remain) and returns the old chain head.
    uint32_t insert(uint64_t i) {
        uint32_t h = hash(i);
        uint32_t old = head[h];
        link(i, old);
        head[h] = static_cast<uint32_t>(i + 1);
        return old;
    }

    // Chains position i behind `old` (1 + position, 0 none).
    void link(uint64_t i, uint32_t old) {
        prev[i & kWindowMask] = old != 0 && i + 1 - old <= kWindow ? static_cast<uint16_t>(i + 1 - old) : 0;
    }

    // 1 + the position before c on its chain, 0 at the end of what the
    // search at i may use. When c is exactly a window back from i, its slot
    // was just taken over by i itself, and anything before c is out of the
    // window anyway.
    uint32_t next_on_chain(uint64_t i, uint64_t c) const {
        const uint32_t back = prev[c & kWindowMask];
        if (back == 0 || back > c || i - c >= kWindow) return 0;
        return static_cast<uint32_t>(c - back + 1);
    }

    void literal(uint8_t b) {
        syms[count++] = uint32_t(b) << 16;
        lit_freq[b]++;
    }

    void match(uint32_t length, uint32_t dist) {
        if (four_byte_chains && length >= good_length) {
            ++long_matches;
            if (((length | dist) & 3) == 0) ++element_matches;
            if (long_matches == kModeMatches) {
                element_mode = 2 * element_matches > long_matches;
                long_matches = element_matches = 0;
            }
        }
        syms[count++] = (length << 16) | dist;
        lit_freq[257 + deflate_tables().len_code[length]]++;
        dist_freq[dist_code(dist)]++;
    }

    // Number of equal leading bytes of a and b, at most maxlen, the first
    // `from` known equal: words while a whole one fits below maxlen (the
    // first difference is the lowest set bit of their XOR), then bytes.
    static uint64_t common_length(const uint8_t* a, const uint8_t* b, uint64_t from, uint64_t maxlen) {
        uint64_t l = from;
        while (l + 8 <= maxlen) {
            const uint64_t x = load64le(a + l) ^ load64le(b + l);
            if (x) return l + (static_cast<uint64_t>(__builtin_ctzll(x)) >> 3);
            l += 8;
        }
        while (l < maxlen && a[l] == b[l]) ++l;
        return l;
    }

    // Longest match at i longer than `best`, following the chain from
    // `cand` (1 + candidate position). Returns 0 when none is longer.
    uint32_t longest(uint64_t i, uint32_t cand, uint32_t best, uint32_t& dist) {
        uint64_t maxlen = len - i < 258 ? len - i : 258;
        if (maxlen <= 2 || best >= maxlen) return 0;
        uint32_t chain = best >= good_length ? max_chain >> 2 : max_chain;
        const uint32_t nice = static_cast<uint32_t>(maxlen < nice_length ? maxlen : nice_length);
        const uint8_t* a = data + i;
        bool found = false;
        // A longer match needs equal bytes at best - 1 and best (best >= 2,
        // best < maxlen) and at 0 and 1: two 16-bit compares reject exactly
        // the candidates that the byte tests below would, and more, never one
        // that could win.
        uint16_t a_end, a_head;
        std::memcpy(&a_end, a + best - 1, 2);
        std::memcpy(&a_head, a, 2);
        for (;;) {
            uint64_t c = cand - 1;
            if (i - c > kWindow) break;
            const uint8_t* b = data + c;
            uint16_t b_end, b_head;
            std::memcpy(&b_end, b + best - 1, 2);
            std::memcpy(&b_head, b, 2);
            if (b_end == a_end && b_head == a_head) {
                const uint64_t l = common_length(a, b, 0, maxlen);
                if (l > best) {
                    best = static_cast<uint32_t>(l);
                    dist = static_cast<uint32_t>(i - c);
                    found = true;
                    if (best >= nice) break;
                    std::memcpy(&a_end, a + best - 1, 2);
                }
            }
            if (--chain == 0) break;
            cand = next_on_chain(i, c);
            if (cand == 0) break;
        }
        return found ? best : 0;
    }

    // Like longest, on the four-byte chains: every candidate shares the
    // first four bytes with i unless two keys hash alike, so one 32-bit
    // compare at the head and one ending at `best` reject the candidates
    // that cannot be longer. best >= 3 and best < maxlen on entry; the
    // result is 0 or at least 4.
    //
    // In element mode, once a match of good_length bytes is in hand, at
    // most kLinksAfterGood more links are followed.
    uint32_t longest4(uint64_t i, uint32_t cand, uint32_t best, uint32_t chain, uint32_t& dist) const {
        const uint64_t maxlen = len - i < 258 ? len - i : 258;
        const uint32_t nice = static_cast<uint32_t>(maxlen < nice_length ? maxlen : nice_length);
        const uint8_t* a = data + i;
        bool found = false;
        const uint32_t a_head = load32le(a);
        uint32_t a_end = load32le(a + best - 3);
        do {
            const uint64_t c = cand - 1;
            if (i - c > kWindow) break;
            const uint8_t* b = data + c;
            if (load32le(b + best - 3) == a_end && load32le(b) == a_head) {
                const uint64_t l = common_length(a, b, 4, maxlen);
                if (l > best) {
                    best = static_cast<uint32_t>(l);
                    dist = static_cast<uint32_t>(i - c);
                    found = true;
                    if (best >= nice) break;
                    if (element_mode && best >= good_length && chain > kLinksAfterGood) chain = kLinksAfterGood;
                    a_end = load32le(a + best - 3);
                }
            }
            if (--chain == 0) break;
            cand = next_on_chain(i, c);
        } while (cand != 0);
        return found ? best : 0;
    }

    // Enters position i (four bytes must remain) into both level-6 tables,
    // on the chain of its first four bytes, or of its first eight in element
    // mode. Returns the chain head before it; the latest position with the
    // same three-byte hash goes to `near3`.
    uint32_t insert4(uint64_t i, uint32_t& near3) {
        const uint32_t v = load32le(data + i);
        const uint32_t h4 = element_mode && len - i >= 8
                                ? static_cast<uint32_t>((load64le(data + i) * 0x9E3779B97F4A7C15ull) >> (64 - kHead4Bits))
                                : (v * 0x1E35A7BDu) >> (32 - kHead4Bits);
        const uint32_t h3 = ((v & 0xFFFFFFu) * 0x9E3779B1u) >> (32 - kHead3Bits);
        const uint32_t old = head4[h4];
        link(i, old);
        head4[h4] = static_cast<uint32_t>(i + 1);
        near3 = head3[h3];
        head3[h3] = static_cast<uint32_t>(i + 1);
        return old;
    }

    // Match at i longer than `pending` (the length of the match at i - 1, 0
    // for none) for the lazy parse of level 6, after entering i; 0 when none.
    // Matches of four or more come from the chain; a match of three only
    // from the latest position with the same three-byte hash, within 4,096
    // bytes (farther, a length-3 match costs about what its literals do). In
    // element mode that position also supplies the matches of four to seven
    // bytes, which the chains keyed on eight do not hold.
    uint32_t find4(uint64_t i, uint32_t pending, uint32_t& dist) {
        if (len - i < 4) return 0;
        uint32_t near3;
        const uint32_t old = insert4(i, near3);
        if (pending >= max_lazy) return 0;
        const uint64_t maxlen = len - i < 258 ? len - i : 258;
        const uint32_t best = pending > 3 ? pending : 3;
        if (best >= maxlen) return 0;
        const uint32_t depth = element_mode ? kElementChain : max_chain;
        const uint32_t chain = pending >= good_length ? depth >> 2 : depth;
        uint32_t L = old ? longest4(i, old, best, chain, dist) : 0;
        if (L == 0 && near3 != 0) {
            const uint64_t back = i + 1 - near3;
            const uint8_t* b = data + near3 - 1;
            uint64_t l = 0;
            if (element_mode && back <= kWindow)
                l = common_length(data + i, b, 0, maxlen);
            else if (pending < 3 && back <= 4096 && (load32le(b) & 0xFFFFFFu) == (load32le(data + i) & 0xFFFFFFu))
                l = 3;
            if (l > best || (l == 3 && pending < 3 && back <= 4096)) {
                dist = static_cast<uint32_t>(back);
                L = static_cast<uint32_t>(l);
            }
        }
        return L;
    }

    void greedy(BitWriter& w) {
        uint64_t i = 0;
        while (i < len) {
            uint32_t L = 0, D = 0;
            if (len - i >= 3) {
                uint32_t old = insert(i);
                if (old) L = longest(i, old, 2, D);
            }
            if (L >= 3 && !(L == 3 && D > 4096)) {
                match(L, D);
                uint64_t start = i;
                i += L;
                pos = i;
                if (L <= max_lazy)
                    for (uint64_t j = start + 1; j < i && len - j >= 3; ++j) insert(j);
            } else {
                literal(data[i]);
                ++i;
                pos = i;
            }
            if (count > kSymbolLimit) block(w, false);
        }
    }

    // Lazy parsing: a match found at i is held back one position; when i + 1
    // has a longer one, i goes out as a literal and the later match is held
    // instead. find(i, held, dist) enters i and returns a match at i longer
    // than `held` (0 for none); enter(from, end, length) enters the
    // positions inside an emitted match.
    template <class Find, class Enter>
    void lazy_parse(BitWriter& w, Find find, Enter enter) {
        uint64_t i = 0;
        uint32_t P = 0, Q = 0;  // match of the pending position i - 1
        bool pending = false;
        while (i < len) {
            uint32_t D = 0;
            const uint32_t cur = find(i, P, D);
            if (!pending) {
                pending = true;
                P = cur;
                Q = D;
                ++i;
            } else if (P < cur || P <= 2) {
                literal(data[i - 1]);
                pos = i;
                P = cur;
                Q = D;
                ++i;
            } else {
                const uint64_t end = i - 1 + P;
                match(P, Q);
                pos = end;
                enter(i + 1, end, P);
                pending = false;
                P = 0;
                i = end;
            }
            if (count > kSymbolLimit) block(w, false);
        }
        if (pending) {
            literal(data[len - 1]);
            pos = len;
        }
    }

    void lazy(BitWriter& w) {
        if (four_byte_chains) {
            lazy4(w);
            return;
        }
        lazy_parse(
            w,
            [this](uint64_t i, uint32_t held, uint32_t& D) {
                uint32_t cur = 0;
                if (len - i >= 3) {
                    uint32_t old = insert(i);
                    if (old && held < max_lazy) {
                        cur = longest(i, old, held > 2 ? held : 2, D);
                        if (cur == 3 && D > 4096) cur = 0;
                    }
                }
                return cur;
            },
            [this](uint64_t from, uint64_t end, uint32_t) {
                for (uint64_t j = from; j < end && len - j >= 3; ++j) insert(j);
            });
    }

    // The lazy parse of level 6, on the four-byte chains. Of a match of 32
    // or more only its last 8 positions are entered: inside runs and long
    // repeats the skipped positions would fill the chains with candidates
    // that mostly repeat each other, while the last ones are where a
    // following match may start. This costs nothing in size on the brain
    // volumes and probability maps it was tuned on (it even gains: the
    // chains reach farther back), and saves most insertions in the maps'
    // background.
    void lazy4(BitWriter& w) {
        constexpr uint32_t kLongMatch = 32, kTail = 8;
        static_assert(kTail < kLongMatch, "the tail lies inside the match, after its first position");
        lazy_parse(
            w, [this](uint64_t i, uint32_t held, uint32_t& D) { return find4(i, held, D); },
            [this](uint64_t from, uint64_t end, uint32_t length) {
                uint32_t unused;
                for (uint64_t j = length >= kLongMatch ? end - kTail : from; j < end && len - j >= 4; ++j)
                    insert4(j, unused);
            });
    }

    void symbols(BitWriter& w, const uint16_t* lcodes, const uint8_t* llens, const uint16_t* dcodes,
                 const uint8_t* dlens) {
        const DeflateTables& t = deflate_tables();
        for (uint64_t k = 0; k < count; ++k) {
            uint32_t s = syms[k];
            uint32_t d = s & 0xFFFF;
            if (d == 0) {
                uint32_t b = s >> 16;
                w.put(lcodes[b], llens[b]);
                continue;
            }
            uint32_t L = s >> 16;
            uint32_t c = t.len_code[L];
            w.put(lcodes[257 + c] | (uint64_t(L - kLenBase[c]) << llens[257 + c]), llens[257 + c] + kLenExtra[c]);
            uint32_t dc = dist_code(d);
            w.put(dcodes[dc] | (uint64_t(d - kDistBase[dc]) << dlens[dc]), dlens[dc] + kDistExtra[dc]);
        }
        w.put(lcodes[256], llens[256]);
    }

    void stored(const uint8_t* src, uint64_t n, BitWriter& w, bool last) {
        uint64_t done_bytes = 0;
        do {
            uint64_t piece = n - done_bytes < 65535 ? n - done_bytes : 65535;
            bool fin = last && done_bytes + piece == n;
            w.put(fin ? 1 : 0, 1);
            w.put(0, 2);
            w.align();
            uint8_t hdr[4] = {static_cast<uint8_t>(piece), static_cast<uint8_t>(piece >> 8),
                              static_cast<uint8_t>(~piece), static_cast<uint8_t>(~piece >> 8)};
            w.out->append(hdr, 4);
            w.out->append(src + done_bytes, piece);
            done_bytes += piece;
        } while (done_bytes < n);
    }

    void block(BitWriter& w, bool last) {
        lit_freq[256] = 1;
        uint8_t llen[286], dlen[30];
        huff_lengths(lit_freq, 286, 15, llen);
        huff_lengths(dist_freq, 30, 15, dlen);
        int nlen = 286, ndist = 30;
        while (nlen > 257 && llen[nlen - 1] == 0) --nlen;
        while (ndist > 1 && dlen[ndist - 1] == 0) --ndist;

        // Run-length code the lengths: symbol in the low byte, extra value above.
        uint8_t all[286 + 30];
        std::memcpy(all, llen, static_cast<size_t>(nlen));
        std::memcpy(all + nlen, dlen, static_cast<size_t>(ndist));
        const int total = nlen + ndist;
        uint16_t rle[286 + 30];
        int nrle = 0;
        uint32_t cl_freq[19] = {0};
        auto emit = [&](int sym, int extra) {
            rle[nrle++] = static_cast<uint16_t>(sym | (extra << 8));
            cl_freq[sym]++;
        };
        for (int i = 0; i < total;) {
            int v = all[i], n = 1;
            while (i + n < total && all[i + n] == v) ++n;
            i += n;
            if (v != 0) {
                emit(v, 0);
                int r = n - 1;
                while (r > 2) {
                    int k = r < 6 ? r : 6;
                    emit(16, k - 3);
                    r -= k;
                }
                while (r-- > 0) emit(v, 0);
            } else {
                while (n > 10) {
                    int k = n < 138 ? n : 138;
                    emit(18, k - 11);
                    n -= k;
                }
                if (n > 2) {
                    emit(17, n - 3);
                } else {
                    while (n-- > 0) emit(0, 0);
                }
            }
        }
        uint8_t cl_len[19];
        huff_lengths(cl_freq, 19, 7, cl_len);
        int hclen = 19;
        while (hclen > 4 && cl_len[kClOrder[hclen - 1]] == 0) --hclen;

        const DeflateTables& t = deflate_tables();
        uint64_t extra = 0;
        for (int k = 0; k < 29; ++k) extra += uint64_t(lit_freq[257 + k]) * kLenExtra[k];
        for (int k = 0; k < 30; ++k) extra += uint64_t(dist_freq[k]) * kDistExtra[k];
        uint64_t dyn = 17 + 3 * uint64_t(hclen) + extra;
        for (int s = 0; s < 19; ++s) dyn += uint64_t(cl_freq[s]) * cl_len[s];
        dyn += 2 * uint64_t(cl_freq[16]) + 3 * uint64_t(cl_freq[17]) + 7 * uint64_t(cl_freq[18]);
        uint64_t fix = 3 + extra;
        for (int s = 0; s < 286; ++s) {
            dyn += uint64_t(lit_freq[s]) * llen[s];
            fix += uint64_t(lit_freq[s]) * t.fixed_lit_len[s];
        }
        for (int s = 0; s < 30; ++s) {
            dyn += uint64_t(dist_freq[s]) * dlen[s];
            fix += 5 * uint64_t(dist_freq[s]);
        }
        const uint64_t n = pos - block_start;
        const uint64_t stored_bits = 8 * n + 35 * ((n + 65534) / 65535) + 7;
        const uint64_t best = dyn < fix ? dyn : fix;
        w.out->grow_for(best / 8 + 64);

        if (n > 0 && stored_bits < best) {
            stored(data + block_start, n, w, last);
        } else if (dyn < fix) {
            w.put(last ? 1 : 0, 1);
            w.put(2, 2);
            w.put(static_cast<uint64_t>(nlen - 257), 5);
            w.put(static_cast<uint64_t>(ndist - 1), 5);
            w.put(static_cast<uint64_t>(hclen - 4), 4);
            for (int i = 0; i < hclen; ++i) w.put(cl_len[kClOrder[i]], 3);
            uint16_t cl_code[19];
            DeflateTables::canonical_codes(cl_len, 19, cl_code);
            for (int i = 0; i < nrle; ++i) {
                int sym = rle[i] & 0xFF, x = rle[i] >> 8;
                w.put(cl_code[sym], cl_len[sym]);
                if (sym >= 16) w.put(static_cast<uint64_t>(x), xbits[sym - 16]);
            }
            uint16_t lcode[286], dcode[30];
            DeflateTables::canonical_codes(llen, 286, lcode);
            DeflateTables::canonical_codes(dlen, 30, dcode);
            symbols(w, lcode, llen, dcode, dlen);
        } else {
            w.put(last ? 1 : 0, 1);
            w.put(1, 2);
            symbols(w, t.fixed_lit_code, t.fixed_lit_len, t.fixed_dist_code, t.fixed_dist_len);
        }
        count = 0;
        block_start = pos;
        std::memset(lit_freq, 0, sizeof lit_freq);
        std::memset(dist_freq, 0, sizeof dist_freq);
    }
};

}  // namespace detail
}  // namespace zlib
}  // namespace deflux
