// The encoder and the parallel compressor: every level, framing, thread
// count and coder decodes with zlib and passes `gzip -t`; the built-in
// encoder's output does not depend on the thread count; exact bytes of the
// empty streams and of stored chunks; code-length construction against an
// independent Huffman computation; the front end's environment switches.
#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <stdexcept>

#include "tests/compression/test_util.hpp"

using namespace ktest;

namespace {

Bytes corpus_mix() {
    Bytes a = text_bytes(kSanitized ? 150000 : 600000, 51);
    Bytes b = random_bytes(kSanitized ? 30000 : 100000, 52);
    Bytes c = run_bytes(kSanitized ? 100000 : 300000, 53);
    Bytes brain = brain_voxels();
    // A float map between text and random bytes: level 6 changes its search
    // for data of 4-byte elements and back.
    const Bytes tissue(brain.begin() + 3000000, brain.begin() + (kSanitized ? 3060000 : 3200000));
    const Bytes floats = float_map(tissue, tissue.size());
    a.insert(a.end(), floats.begin(), floats.end());
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    a.insert(a.end(), brain.begin() + 3000000, brain.begin() + (kSanitized ? 3200000 : 3600000));
    return a;
}

TEST(Deflate, EveryLevelFramingThreadsAndCoderDecodesWithZlibAndGzip) {
    const Bytes data = corpus_mix();
    const uint64_t chunk = 200000;  // several chunks per stream
    const std::string path = temp_path("deflate.gz");
    for (int level = 0; level <= 9; ++level) {
        for (z::Coder coder : {z::builtin, z::automatic}) {
            Bytes first;
            for (int threads : {1, 2}) {
                for (z::Format f : {z::zlib, z::gzip, z::raw}) {
                    Bytes s = lib_compress(data, level, f, threads, coder, chunk);
                    ASSERT_FALSE(s.empty());
                    Bytes back;
                    ASSERT_TRUE(zlib_decompress(s, f, back)) << level << " " << coder << " " << threads << " " << f;
                    ASSERT_TRUE(back == data) << level << " " << coder << " " << threads << " " << f;
                    if (f == z::gzip && threads == 2) {
                        write_file(path, s);
                        EXPECT_EQ(shell("gzip -t '" + path + "'"), 0) << level << " " << coder;
                    }
                    if (f == z::raw) {
                        if (threads == 1) {
                            first = s;
                        } else {
                            EXPECT_TRUE(s == first) << "output depends on the thread count, level " << level;
                        }
                    }
                }
            }
        }
    }
    std::remove(path.c_str());
}

TEST(Deflate, BuiltinOutputIndependentOfThreadsAndDecodesInParallel) {
    Bytes data = corpus_mix();
    Bytes one = lib_compress(data, 6, z::gzip, 1, z::builtin, 100000);
    for (int t : {2, 3, 16, 0}) EXPECT_TRUE(lib_compress(data, 6, z::gzip, t, z::builtin, 100000) == one) << t;
    // With the system zlib switched off, "automatic" is the built-in encoder.
    setenv("DEFLUX_NO_LIBZ", "1", 1);
    EXPECT_TRUE(lib_compress(data, 6, z::gzip, 2, z::automatic, 100000) == one);
    unsetenv("DEFLUX_NO_LIBZ");
    Decoded d = lib_decode(one, z::gzip, 2, z::builtin);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.bytes == data);
}

TEST(Deflate, ExactBytesOfEmptyAndStoredStreams) {
    for (z::Coder e : {z::builtin, z::automatic}) {
        EXPECT_EQ(lib_compress({}, 6, z::gzip, 1, e),
                  (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}))
            << e;
        EXPECT_EQ(lib_compress({}, 6, z::zlib, 1, e),
                  (Bytes{0x78, 0x9C, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}))
            << e;
    }
    struct Head {
        int level;
        uint8_t flg;
    } heads[] = {{0, 0x01}, {1, 0x01}, {2, 0x5E}, {5, 0x5E}, {6, 0x9C}, {7, 0xDA}, {9, 0xDA}};
    for (const Head& h : heads) {
        z::Buffer b;
        z::zlib_head(b, h.level);
        EXPECT_EQ(b.size, 2u);
        EXPECT_EQ(b.data[0], 0x78);
        EXPECT_EQ(b.data[1], h.flg) << h.level;
    }
    // Level 0: each chunk in stored blocks of at most 65,535 bytes, then the
    // marker 00 00 00 FF FF.
    Bytes data = random_bytes(150000, 54);
    Bytes s = lib_compress(data, 0, z::raw, 2, z::builtin, 100000);
    Bytes want;
    for (size_t off = 0; off < data.size(); off += 100000) {
        size_t n = std::min<size_t>(100000, data.size() - off);
        for (size_t p = 0; p < n; p += 65535) {
            size_t k = std::min<size_t>(65535, n - p);
            Bytes hdr = {0x00, static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(~k),
                         static_cast<uint8_t>(~k >> 8)};
            want.insert(want.end(), hdr.begin(), hdr.end());
            want.insert(want.end(), data.begin() + static_cast<long>(off + p), data.begin() + static_cast<long>(off + p + k));
        }
        want.insert(want.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    }
    want.insert(want.end(), {0x03, 0x00});
    EXPECT_TRUE(s == want);
}

TEST(Deflate, OptionClamps) {
    Bytes data = text_bytes(300000, 55);
    EXPECT_TRUE(lib_compress(data, -3, z::zlib, 1, z::builtin) == lib_compress(data, 0, z::zlib, 1, z::builtin));
    EXPECT_TRUE(lib_compress(data, 12, z::zlib, 1, z::builtin) == lib_compress(data, 9, z::zlib, 1, z::builtin));
    Bytes big = run_bytes(5u << 20, 56);
    EXPECT_TRUE(lib_compress(big, 1, z::raw, 2, z::builtin, 0) == lib_compress(big, 1, z::raw, 2, z::builtin, 4194304));
}

TEST(Deflate, ParsingRules) {
    // A long run: one literal, then matches of 258 at distance 1.
    {
        Bytes run(100000, 'q');
        z::detail::Deflater d(6);
        z::Buffer b;
        z::detail::BitWriter w(b);
        d.reset(run.data(), run.size());
        d.lazy(w);
        ASSERT_GT(d.count, 2u);
        EXPECT_EQ(d.syms[0], uint32_t('q') << 16);
        for (uint64_t k = 1; k + 2 < d.count; ++k) ASSERT_EQ(d.syms[k], (258u << 16) | 1u) << k;
    }
    // Short matches far away are not worth it: no length-3 match beyond
    // distance 4,096, while nearer ones occur.
    Bytes small_alphabet(200000);
    std::mt19937 r(57);
    for (auto& x : small_alphabet) x = static_cast<uint8_t>('a' + r() % 24);
    for (int level : {1, 3, 4, 6, 9}) {
        z::detail::Deflater d(level);
        z::Buffer b;
        z::detail::BitWriter w(b);
        d.reset(small_alphabet.data(), 30000);
        if (d.use_lazy) {
            d.lazy(w);
        } else {
            d.greedy(w);
        }
        EXPECT_EQ(d.use_lazy, level >= 4 ? 1 : 0);
        int near3 = 0;
        for (uint64_t k = 0; k < d.count; ++k) {
            uint32_t s = d.syms[k], L = s >> 16, D = s & 0xFFFF;
            if (D == 0) continue;
            ASSERT_FALSE(L == 3 && D > 4096) << level;
            ASSERT_LE(D, 32768u);
            near3 += L == 3;
        }
        EXPECT_GT(near3, 0) << level;
    }
}

TEST(Deflate, MatchesReachExactlyOneWindowBack) {
    // 200 bytes of noise repeated exactly 32,768 bytes later (the farthest
    // distance DEFLATE has, and the case where the chain slot of the earlier
    // copy has just been reused) and, in a second stream, 32,769 bytes later
    // (one too far). Zeros in between (a few hundred symbols, so the
    // symbols stay in one block and can be inspected), noise after.
    struct Case {
        uint64_t distance;
        bool usable;
    } cases[] = {
        {32768, true},   // the repeat is found at the window's edge
        {32769, false},  // out of reach: never used, the stream stays valid
    };
    for (const Case& c : cases) {
        Bytes data = random_bytes(c.distance + 1000, 61);
        std::fill(data.begin() + 200, data.begin() + static_cast<long>(c.distance), 0);
        std::copy(data.begin(), data.begin() + 200, data.begin() + static_cast<long>(c.distance));
        for (int level = 1; level <= 9; ++level) {
            z::detail::Deflater d(level);
            z::Buffer b;
            z::detail::BitWriter w(b);
            d.reset(data.data(), data.size());
            if (d.use_lazy) {
                d.lazy(w);
            } else {
                d.greedy(w);
            }
            bool at_edge = false;
            for (uint64_t k = 0; k < d.count; ++k) {
                uint32_t s = d.syms[k], L = s >> 16, D = s & 0xFFFF;
                if (D == 0) continue;
                ASSERT_LE(D, 32768u) << level;
                at_edge |= D == 32768 && L >= 190;
            }
            EXPECT_EQ(at_edge, c.usable) << level << " " << c.distance;
            Bytes s = lib_compress(data, level, z::raw, 1, z::builtin);
            Bytes back;
            ASSERT_TRUE(zlib_decompress(s, z::raw, back)) << level;
            EXPECT_TRUE(back == data) << level;
        }
    }
}

TEST(Deflate, DefaultLevelSizeAgainstZlib) {
    // Level 6 is tuned for speed on its own match finder; it must still
    // compress image data to within 0.5 % of zlib's level 6 (text, whose
    // many three-byte matches the four-byte chains do not see, within 1 %).
    // One chunk per case, as zlib compresses the whole input as one stream.
    // The whole volume (background included, as files have it): the
    // central slabs alone, all tissue, come out up to 0.6 % above zlib.
    const Bytes t1 = brain_voxels();
    ASSERT_FALSE(t1.empty());
    struct Case {
        const char* name;
        Bytes data;
        double most;  // largest size allowed, relative to zlib's
    } cases[] = {
        {"uint8 brain voxels", t1, 1.005},                              // short matches among noisy intensities
        {"float32 map of the same voxels", float_map(t1, t1.size()), 1.005},  // long matches of 4-byte values
        {"text", text_bytes(kSanitized ? 400000 : 2000000, 62), 1.01},       // words: matches of 3 to 20 bytes
    };
    for (const Case& c : cases) {
        Bytes own = lib_compress(c.data, 6, z::zlib, 1, z::builtin, 1073741824);
        Bytes ref = zlib_compress(c.data, 6, z::zlib);
        Bytes back;
        ASSERT_TRUE(zlib_decompress(own, z::zlib, back)) << c.name;
        ASSERT_TRUE(back == c.data) << c.name;
        EXPECT_LE(double(own.size()), c.most * double(ref.size())) << c.name << ": " << own.size() << " vs zlib " << ref.size();
    }
}

// Optimal (unlimited) code cost by the textbook priority-queue Huffman.
uint64_t huffman_cost(const std::vector<uint32_t>& freq) {
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> q;
    for (uint32_t f : freq)
        if (f) q.push(f);
    if (q.size() < 2) return 0;
    uint64_t cost = 0;
    while (q.size() > 1) {
        uint64_t a = q.top();
        q.pop();
        uint64_t b = q.top();
        q.pop();
        cost += a + b;
        q.push(a + b);
    }
    return cost;
}

TEST(Deflate, HuffLengths) {
    auto kraft = [](const uint8_t* l, int n, int maxbits) {
        uint64_t k = 0;
        for (int i = 0; i < n; ++i)
            if (l[i]) k += uint64_t(1) << (maxbits - l[i]);
        return k;
    };
    // Fibonacci frequencies: the optimal code would be 29 levels deep.
    std::vector<uint32_t> fib(30);
    fib[0] = fib[1] = 1;
    for (int i = 2; i < 30; ++i) fib[i] = fib[i - 1] + fib[i - 2];
    uint8_t len[320];
    z::detail::huff_lengths(fib.data(), 30, 15, len);
    for (int i = 0; i < 30; ++i) {
        ASSERT_GE(len[i], 1);
        ASSERT_LE(len[i], 15);
    }
    EXPECT_EQ(kraft(len, 30, 15), uint64_t(1) << 15);
    // No symbol, one symbol: two codes of length 1 so the code decodes.
    std::vector<uint32_t> none(30, 0), one(30, 0), only0(30, 0);
    one[7] = 5;
    only0[0] = 9;
    z::detail::huff_lengths(none.data(), 30, 15, len);
    EXPECT_EQ(len[0], 1);
    EXPECT_EQ(len[1], 1);
    z::detail::huff_lengths(one.data(), 30, 15, len);
    EXPECT_EQ(len[7], 1);
    EXPECT_EQ(len[0], 1);
    EXPECT_EQ(len[1], 0);
    z::detail::huff_lengths(only0.data(), 30, 15, len);
    EXPECT_EQ(len[0], 1);
    EXPECT_EQ(len[1], 1);
    // Random tables: optimal cost when no limit bites, a valid code always.
    std::mt19937 r(58);
    for (int round = 0; round < 300; ++round) {
        int n = round % 3 == 0 ? 19 : 286;
        int maxbits = n == 19 ? 7 : 15;
        std::vector<uint32_t> f(static_cast<size_t>(n));
        for (auto& x : f) x = (r() % 4 == 0) ? 0 : (round % 2 ? r() % 10 : r() % 100000);
        z::detail::huff_lengths(f.data(), n, maxbits, len);
        int used = 0, maxlen = 0;
        uint64_t cost = 0;
        for (int i = 0; i < n; ++i) {
            if (f[i]) {
                ASSERT_GT(len[i], 0) << round;
            }
            used += len[i] != 0;
            maxlen = std::max<int>(maxlen, len[i]);
            cost += uint64_t(f[i]) * len[i];
        }
        ASSERT_LE(maxlen, maxbits);
        ASSERT_LE(kraft(len, n, maxbits), uint64_t(1) << maxbits) << round;
        if (used >= 2) {
            ASSERT_GE(cost, huffman_cost(f)) << round;
        }
        // Optimal whenever the limit was not needed (depth under maxbits).
        if (used >= 2 && maxlen < maxbits) {
            ASSERT_EQ(cost, huffman_cost(f)) << round;
        }
    }
}

TEST(Deflate, ProducerCallbackAndFailures) {
    Bytes data = text_bytes(700000, 59);
    z::Producer produce = [&](uint64_t off, uint64_t n, uint8_t* dst) { std::memcpy(dst, data.data() + off, n); };
    for (z::Coder e : {z::builtin, z::automatic}) {
        z::Options o;
        o.level = 6;
        o.chunk_size = 100000;
        o.threads = 2;
        o.coder = e;
        z::Buffer via_callback, direct;
        via_callback.append("keep", 4);  // appended after existing bytes
        ASSERT_TRUE(z::compress_mt(nullptr, &produce, data.size(), via_callback, o, z::gzip));
        ASSERT_TRUE(z::compress_mt(data.data(), nullptr, data.size(), direct, o, z::gzip));
        ASSERT_EQ(via_callback.size, direct.size + 4);
        EXPECT_EQ(0, std::memcmp(via_callback.data, "keep", 4));
        EXPECT_EQ(0, std::memcmp(via_callback.data + 4, direct.data, static_cast<size_t>(direct.size)));

        z::Producer throws = [&](uint64_t off, uint64_t n, uint8_t* dst) {
            if (off == 300000) throw std::runtime_error("no data");
            std::memcpy(dst, data.data() + off, n);
        };
        z::Buffer untouched;
        untouched.append("abc", 3);
        EXPECT_FALSE(z::compress_mt(nullptr, &throws, data.size(), untouched, o, z::gzip));
        EXPECT_EQ(untouched.size, 3u);
        z::Producer empty;
        EXPECT_FALSE(z::compress_mt(nullptr, &empty, data.size(), untouched, o, z::zlib));
        EXPECT_EQ(untouched.size, 3u);
    }
}

// The options are taken as given: a level in the environment does not
// override the one passed, and neither threads nor the producer change the
// stream.
TEST(FrontEnd, DeflateTakesItsOptionsAsGiven) {
    Bytes data = text_bytes(300000, 60);
    auto out = [&](int level, int threads, z::Coder coder) {
        z::DeflateOptions o;
        o.level = level;
        o.threads = threads;
        o.coder = coder;
        return z::deflate(data.data(), data.size(), o);
    };
    const Bytes l6 = out(6, 0, z::builtin), l1 = out(1, 0, z::builtin);
    EXPECT_NE(l6, l1);
    Bytes back;
    ASSERT_TRUE(zlib_decompress(l6, z::gzip, back));
    EXPECT_EQ(back, data);
    setenv("DEFLUX_LEVEL", "1", 1);
    setenv("DEFLUX_THREADS", "1", 1);
    EXPECT_EQ(out(6, 0, z::builtin), l6);
    unsetenv("DEFLUX_LEVEL");
    unsetenv("DEFLUX_THREADS");
    EXPECT_EQ(out(6, 1, z::builtin), l6);
    EXPECT_EQ(out(6, 3, z::builtin), l6);
    // With the system zlib forbidden, automatic is the built-in encoder.
    setenv("DEFLUX_NO_LIBZ", "1", 1);
    EXPECT_EQ(out(6, 0, z::automatic), l6);
    unsetenv("DEFLUX_NO_LIBZ");
    z::DeflateOptions o;
    o.coder = z::builtin;
    const z::Producer produce = [&](uint64_t offset, uint64_t length, uint8_t* dst) {
        std::memcpy(dst, data.data() + offset, length);
    };
    EXPECT_EQ(z::deflate(produce, data.size(), o), l6);
    EXPECT_EQ(z::inflate(l6.data(), l6.size()), data);
}

}  // namespace
