// Hand-built bitstreams for the decoder's edge cases: stored blocks, block
// types, dynamic header bounds, distances, output limits and fixed regions,
// start and stop bit positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/compression/test_util.hpp"

using namespace ktest;
using z::detail::Inflater;
using z::detail::RunResult;

namespace {

// LSB-first bit writer; Huffman codes go in most significant bit first.
struct Bits {
    Bytes bytes;
    uint64_t acc = 0;
    int n = 0;
    uint64_t written = 0;
    void put(uint32_t v, int k) {
        for (int i = 0; i < k; ++i) {
            acc |= uint64_t((v >> i) & 1) << n;
            if (++n == 8) {
                bytes.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
        written += static_cast<uint64_t>(k);
    }
    void code(uint32_t c, int len) {
        for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
    }
    void align() {
        if (n) put(0, 8 - n);
    }
    void raw(std::initializer_list<uint8_t> b) {
        align();
        for (uint8_t x : b) put(x, 8);
    }
    Bytes finish() {
        Bytes out = bytes;
        if (n) out.push_back(static_cast<uint8_t>(acc));
        return out;
    }
};

// Fixed-Huffman code of a literal/length symbol.
void fixed_sym(Bits& w, int s) {
    if (s < 144) w.code(0x30 + s, 8);
    else if (s < 256) w.code(0x190 + (s - 144), 9);
    else if (s < 280) w.code(s - 256, 7);
    else w.code(0xC0 + (s - 280), 8);
}

struct Result {
    RunResult run;
    Bytes bytes;
};

Result decode(const Bytes& in, uint64_t start = 0, uint64_t stop = z::kNoStop, const Bytes& history = {}) {
    z::Buffer b;
    b.append(history.data(), history.size());
    z::Out o;
    o.data = b.data;
    o.size = b.size;
    o.capacity = b.capacity;
    o.buffer = &b;
    Inflater inf(in.data(), in.size(), start, o);
    Result r;
    r.run = inf.run(stop);
    z::detail::out_sync(o);
    r.bytes.assign(b.data + history.size(), b.data + b.size);
    // The portable fast loop must decode exactly as the one for this CPU.
    if (inf.level != z::detail::kPortable) {
        z::Buffer pb;
        pb.append(history.data(), history.size());
        z::Out po;
        po.data = pb.data;
        po.size = pb.size;
        po.capacity = pb.capacity;
        po.buffer = &pb;
        Inflater portable(in.data(), in.size(), start, po);
        portable.level = z::detail::kPortable;
        const RunResult pr = portable.run(stop);
        z::detail::out_sync(po);
        EXPECT_EQ(pr.status, r.run.status);
        EXPECT_EQ(pr.end_bit, r.run.end_bit);
        EXPECT_TRUE(Bytes(pb.data + history.size(), pb.data + pb.size) == r.bytes);
    }
    return r;
}

// One dynamic block whose code-length code gives four symbols `cl_syms`
// (ascending) 2 bits each; `lens` (nlen + ndist lengths, each 0 or 1) is sent
// with 0, 1, 17 and 18; `body` then writes the block's symbols.
Bytes dynamic_block(int hlit, int hdist, const std::vector<uint8_t>& lens, const std::function<void(Bits&)>& body,
                    std::vector<int> cl_syms = {0, 1, 17, 18}) {
    Bits w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(static_cast<uint32_t>(hlit), 5);
    w.put(static_cast<uint32_t>(hdist), 5);
    w.put(14, 4);  // 18 code-length code lengths, in transmission order:
    const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    auto used = [&](int s) { return std::find(cl_syms.begin(), cl_syms.end(), s) != cl_syms.end(); };
    for (int s : order) w.put(used(s) ? 2 : 0, 3);
    auto cl = [&](int sym) {  // canonical: rank among the used symbols
        w.code(static_cast<uint32_t>(std::find(cl_syms.begin(), cl_syms.end(), sym) - cl_syms.begin()), 2);
    };
    if (used(16)) {
        cl(16);  // a repeat with nothing before it
        w.put(0, 2);
        return w.finish();
    }
    size_t i = 0;
    while (i < lens.size()) {
        if (lens[i] == 0) {
            size_t r = 0;
            while (i + r < lens.size() && lens[i + r] == 0 && r < 138) ++r;
            if (r >= 11) {
                cl(18);
                w.put(static_cast<uint32_t>(r - 11), 7);
            } else if (r >= 3) {
                cl(17);
                w.put(static_cast<uint32_t>(r - 3), 3);
            } else {
                r = 1;
                cl(0);
            }
            i += r;
        } else {
            cl(1);
            ++i;
        }
    }
    body(w);
    return w.finish();
}

TEST(InflateCore, StoredBlocks) {
    // Empty stored block: decodes to nothing, ends right after FF FF.
    Bits a;
    a.put(1, 1);
    a.put(0, 2);
    a.raw({0x00, 0x00, 0xFF, 0xFF});
    Result r = decode(a.finish());
    EXPECT_EQ(r.run.status, z::detail::done);
    EXPECT_EQ(r.run.end_bit, 40u);
    EXPECT_TRUE(r.bytes.empty());

    // NLEN not the complement of LEN.
    Result bad = decode({0x01, 0x03, 0x00, 0xFC, 0xFE, 'a', 'b', 'c'});
    EXPECT_EQ(bad.run.status, z::detail::failed);
    // LEN longer than the input.
    Result cut = decode({0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'});
    EXPECT_EQ(cut.run.status, z::detail::failed);
    // Well-formed.
    Result ok = decode({0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'});
    EXPECT_EQ(ok.run.status, z::detail::done);
    EXPECT_EQ(ok.bytes, (Bytes{'a', 'b', 'c'}));
}

TEST(InflateCore, BlockTypeThreeAndTruncation) {
    EXPECT_EQ(decode({0x07, 0x00}).run.status, z::detail::failed);  // BTYPE 3
    EXPECT_EQ(decode({}).run.status, z::detail::failed);            // nothing at all

    // Fixed block "abc" + end, cut off before the end code: the zero fill
    // would read as end-of-block beyond the input.
    Bits w;
    w.put(1, 1);
    w.put(1, 2);
    for (char c : std::string("abc")) fixed_sym(w, c);
    Bytes cut = w.finish();
    EXPECT_EQ(decode(cut).run.status, z::detail::failed);
    fixed_sym(w, 256);
    Result whole = decode(w.finish());
    EXPECT_EQ(whole.run.status, z::detail::done);
    EXPECT_EQ(whole.bytes, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(whole.run.end_bit, 3u + 3 * 8 + 7);
}

TEST(InflateCore, FixedInvalidSymbolsAndDistances) {
    struct Case {
        std::function<void(Bits&)> body;
        bool ok;
        Bytes want;
        const char* what;
    } cases[] = {
        {[](Bits& w) { fixed_sym(w, 286); }, false, {}, "literal/length symbol 286"},
        {[](Bits& w) { fixed_sym(w, 287); }, false, {}, "literal/length symbol 287"},
        {[](Bits& w) { fixed_sym(w, 'a'); fixed_sym(w, 'b'); fixed_sym(w, 257); w.code(30, 5); }, false, {}, "distance symbol 30"},
        {[](Bits& w) { fixed_sym(w, 'a'); fixed_sym(w, 'b'); fixed_sym(w, 257); w.code(31, 5); }, false, {}, "distance symbol 31"},
        {[](Bits& w) { fixed_sym(w, 'a'); fixed_sym(w, 'b'); fixed_sym(w, 257); w.code(1, 5); fixed_sym(w, 256); },
         true, {'a', 'b', 'a', 'b', 'a'}, "distance 2 = bytes so far"},
        {[](Bits& w) { fixed_sym(w, 'a'); fixed_sym(w, 'b'); fixed_sym(w, 257); w.code(2, 5); fixed_sym(w, 256); },
         false, {}, "distance 3: one past the output"},
        {[](Bits& w) { fixed_sym(w, 'x'); fixed_sym(w, 285); w.code(0, 5); fixed_sym(w, 256); },
         true, Bytes(259, 'x'), "distance 1, length 258: a fill"},
        {[](Bits& w) { fixed_sym(w, 256); }, true, {}, "empty block"},
    };
    for (const Case& c : cases) {
        Bits w;
        w.put(1, 1);
        w.put(1, 2);
        c.body(w);
        Result r = decode(w.finish());
        EXPECT_EQ(r.run.status == z::detail::done, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(r.bytes, c.want) << c.what;
        }
    }
}

TEST(InflateCore, HistoryCountsForDistances) {
    // Length 5 at distance 5 (symbol 4, extra 0) reaches exactly to the
    // start of 5 bytes of history; distance 6 (extra 1) is one too far.
    Bytes history = {'h', 'e', 'l', 'l', 'o'};
    for (uint32_t extra : {0u, 1u}) {
        Bits w;
        w.put(1, 1);
        w.put(1, 2);
        fixed_sym(w, 259);  // length 5
        w.code(4, 5);
        w.put(extra, 1);
        fixed_sym(w, 256);
        Result r = decode(w.finish(), 0, z::kNoStop, history);
        if (extra == 0) {
            EXPECT_EQ(r.run.status, z::detail::done);
            EXPECT_EQ(r.bytes, history);
        } else {
            EXPECT_EQ(r.run.status, z::detail::failed);
        }
    }
}

TEST(InflateCore, DynamicHeaderBounds) {
    // 'A' and end-of-block get 1-bit codes (0 and 1); distance symbol 0 a
    // 1-bit code. Without an end-of-block code, length symbol 257 takes its
    // place so the literal/length code stays valid.
    auto make = [](int hlit, int hdist, bool with_eob) {
        int nlen = hlit + 257, ndist = hdist + 1;
        std::vector<uint8_t> lens(static_cast<size_t>(nlen + ndist), 0);
        lens['A'] = 1;
        lens[with_eob ? 256 : 257] = 1;
        lens[static_cast<size_t>(nlen)] = 1;
        return dynamic_block(hlit, hdist, lens, [](Bits& w) {
            w.code(0, 1);
            w.code(0, 1);
            w.code(1, 1);
        });
    };
    struct Case {
        int hlit, hdist;
        bool eob;
        bool ok;
        const char* what;
    } cases[] = {
        {29, 29, true, true, "HLIT 29, HDIST 29: the largest allowed"},
        {0, 0, true, true, "smallest counts"},
        {30, 0, true, false, "HLIT 30: 287 literal/length codes"},
        {0, 30, true, false, "HDIST 30: 31 distance codes"},
        {31, 31, true, false, "both out of range"},
        {5, 5, false, false, "end-of-block symbol without a code"},
    };
    for (const Case& c : cases) {
        Result r = decode(make(c.hlit, c.hdist, c.eob));
        EXPECT_EQ(r.run.status == z::detail::done, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(r.bytes, (Bytes{'A', 'A'})) << c.what;
        }
    }
    // A first code-length symbol 16 has nothing to repeat.
    EXPECT_EQ(decode(dynamic_block(0, 0, {}, nullptr, {0, 1, 16, 18})).run.status, z::detail::failed);
}

TEST(InflateCore, IncompleteDistanceCodeFailsOnlyWhenUsed) {
    // Literal 'A', length symbol 257 (length 3), end; one distance code
    // (symbol 0, distance 1) of length 1: bit 0 is assigned, bit 1 is not.
    for (uint32_t dbit : {0u, 1u}) {
        // Lengths: 'A' 1 (code 0), 256 2 (code 10), 257 2 (code 11).
        Bytes s;
        {
            Bits w;
            w.put(1, 1);
            w.put(2, 2);
            w.put(1, 5);   // nlen 258
            w.put(0, 5);   // ndist 1
            w.put(14, 4);  // 18 code-length lengths
            const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
            // Code-length alphabet {0: 2, 1: 2, 2: 2, 18: 2} -> 0:00 1:01 2:10 18:11
            for (int sym : order) w.put((sym == 0 || sym == 1 || sym == 2 || sym == 18) ? 2 : 0, 3);
            auto cl = [&](int sym) { w.code(sym == 18 ? 3u : static_cast<uint32_t>(sym), 2); };
            cl(18); w.put(65 - 11, 7);          // 0..64 zero
            cl(1);                               // 'A' length 1
            cl(18); w.put(138 - 11, 7);          // 66..203
            cl(18); w.put(52 - 11, 7);           // 204..255
            cl(2);                               // 256 length 2
            cl(2);                               // 257 length 2
            cl(1);                               // distance 0 length 1
            w.code(0, 1);                        // 'A'
            w.code(3, 2);                        // length 3
            w.code(dbit, 1);                     // distance code
            w.code(2, 2);                        // end of block
            s = w.finish();
        }
        Result r = decode(s);
        if (dbit == 0) {
            EXPECT_EQ(r.run.status, z::detail::done);
            EXPECT_EQ(r.bytes, (Bytes{'A', 'A', 'A', 'A'}));
        } else {
            EXPECT_EQ(r.run.status, z::detail::failed);
        }
    }
}

Bytes three_stored_blocks() {
    Bytes s;
    for (int k = 0; k < 3; ++k) {
        s.push_back(k == 2 ? 0x01 : 0x00);
        s.insert(s.end(), {0x08, 0x00, 0xF7, 0xFF});
        for (int i = 0; i < 8; ++i) s.push_back(static_cast<uint8_t>('a' + 8 * k + i));
    }
    return s;
}

TEST(InflateCore, OutputLimitPausesAndResumes) {
    Bytes s = three_stored_blocks();
    z::Buffer b;
    z::Out o;
    o.buffer = &b;
    o.limit = 10;
    Inflater inf(s.data(), s.size(), 0, o);
    RunResult r = inf.run(z::kNoStop);
    EXPECT_EQ(r.status, z::detail::paused);
    EXPECT_EQ(o.size, 16u);
    EXPECT_EQ(r.end_bit, 2u * 13 * 8);
    o.limit = z::kNoLimit;
    r = inf.run(z::kNoStop);
    EXPECT_EQ(r.status, z::detail::done);
    EXPECT_EQ(o.size, 24u);
}

TEST(InflateCore, StopPositionPausesAtNextBoundary) {
    Bytes s = three_stored_blocks();
    struct Case {
        uint64_t start, stop, want_end;
        int status;
        size_t bytes;
    } cases[] = {
        {0, 1, 104, z::detail::paused, 8},        // first boundary at or after bit 1
        {0, 104, 104, z::detail::paused, 8},      // exactly on a boundary
        {0, 105, 208, z::detail::paused, 16},
        {104, 0, 104, z::detail::paused, 0},      // already at the stop
        {104, z::kNoStop, 312, z::detail::done, 16},  // start in the middle
    };
    for (const Case& c : cases) {
        Result r = decode(s, c.start, c.stop);
        EXPECT_EQ(r.run.status, c.status) << c.start << " " << c.stop;
        EXPECT_EQ(r.run.end_bit, c.want_end) << c.start << " " << c.stop;
        EXPECT_EQ(r.bytes.size(), c.bytes) << c.start << " " << c.stop;
    }
}

TEST(InflateCore, StartAtUnalignedBit) {
    // Five junk bits, then a fixed block "hi".
    Bits w;
    w.put(0x15, 5);
    w.put(1, 1);
    w.put(1, 2);
    fixed_sym(w, 'h');
    fixed_sym(w, 'i');
    fixed_sym(w, 256);
    Result r = decode(w.finish(), 5);
    EXPECT_EQ(r.run.status, z::detail::done);
    EXPECT_EQ(r.bytes, (Bytes{'h', 'i'}));
    EXPECT_EQ(r.run.end_bit, 5u + 3 + 8 + 8 + 7);
}

TEST(InflateCore, FixedRegionOneByteShort) {
    Bytes data = text_bytes(5000, 1);
    for (z::Format f : {z::raw}) {
        for (int level : {0, 6}) {
            Bytes c = zlib_compress(data, level, f);
            for (uint64_t cap : {data.size() - 1, data.size()}) {
                Bytes region(cap + 16, 0xEE);  // guard bytes after the region
                z::Out o;
                o.data = region.data();
                o.capacity = cap;
                Inflater inf(c.data(), c.size(), 0, o);
                RunResult r = inf.run(z::kNoStop);
                bool fits = cap == data.size();
                EXPECT_EQ(r.status == z::detail::done, fits) << level << " " << cap;
                EXPECT_LE(o.size, cap);
                EXPECT_EQ(0, std::memcmp(region.data(), data.data(), static_cast<size_t>(o.size)));
                if (level == 0) {
                    EXPECT_EQ(o.size, cap);  // stored data: everything that fitted
                }
                for (size_t k = cap; k < region.size(); ++k) ASSERT_EQ(region[k], 0xEE) << "write past the region";
            }
        }
    }
}

TEST(InflateCore, HuffTableRejectsOverSubscribedAcceptsIncomplete) {
    z::detail::HuffTable t;
    uint8_t over[3] = {1, 1, 1};
    EXPECT_FALSE(z::detail::huff_table(over, 3, 8, true, t));
    uint8_t incomplete[3] = {1, 0, 0};
    ASSERT_TRUE(z::detail::huff_table(incomplete, 3, 8, true, t));
    EXPECT_EQ(z::detail::entry_kind(t.entries[0]), z::detail::kBase);
    EXPECT_EQ(z::detail::entry_kind(t.entries[1]), z::detail::kInvalid);
    // 15-bit codes go through a second-level table.
    uint8_t deep[16];
    for (int i = 0; i < 14; ++i) deep[i] = static_cast<uint8_t>(i + 1);
    deep[14] = 15;
    deep[15] = 15;
    ASSERT_TRUE(z::detail::huff_table(deep, 16, 10, false, t));
    EXPECT_GT(t.entries.size(), 1024u);
}

}  // namespace
