// The system zlib binding: the loader's refusals (stand-in libraries), the
// DEFLUX_NO_LIBZ switch, and libz_segment against the built-in decoder from
// unaligned start bits, with history, stops, limits and fixed regions.
#include <gtest/gtest.h>

#include <string>

#include <dlfcn.h>

#include "tests/compression/test_util.hpp"

using namespace ktest;
using z::detail::Inflater;
using z::detail::RunResult;

namespace {

// Runs the zlib binding at two levels: binding and choosing a coder, then decoding raw deflate
// segments. The segment tests go through `segment`, which seeds an output with history, runs one
// of the two decoders from a bit offset and returns the result plus only the newly produced bytes.
// The built-in decoder serves as the reference where both are run on the same range. The
// environment and the loaded zlib are process-wide, so the switch test clears its variables at the
// end, and the first segment test loads zlib before using it.
TEST(Libz, LoaderRefusesIncompleteOrForeignLibraries) {
    struct Case {
        const char* path;
        bool ok;
        const char* error;
    } cases[] = {
        {FAKE_LIBZ_FULL, true, ""},
        {FAKE_LIBZ_NO_PRIME, false, "the system zlib lacks inflatePrime"},
        {FAKE_LIBZ_NO_BOUND_PRIME, false, "the system zlib lacks deflateBound, inflatePrime"},
        {FAKE_LIBZ_V2, false, "system zlib version 2.0.1 is not 1.x"},
    };
    for (const Case& c : cases) {
        void* h = dlopen(c.path, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << c.path;
        // A fresh table for each case, so entries bound from one library cannot hide what the next
        // one lacks.
        z::detail::LibzApi api;
        z::detail::libz_bind(api, h);
        EXPECT_EQ(api.ok, c.ok) << c.path;
        EXPECT_EQ(api.error, c.error) << c.path;
        if (c.ok) {
            EXPECT_EQ(api.version, "1.2.13");
        }
    }
}

TEST(Libz, SwitchAndResolution) {
    struct Case {
        const char* value;        // DEFLUX_NO_LIBZ; null: unset
        const char* older_value;  // VADR_NO_LIBZ, the name of earlier versions
        bool allowed;
    } cases[] = {{nullptr, nullptr, true}, {"", nullptr, true},  {"0", nullptr, true},  {"1", nullptr, false},
                 {"yes", nullptr, false},  {"00", nullptr, false}, {nullptr, "1", false}, {"", "1", false},
                 {"0", "1", true},         {"1", "0", false}};
    // Null removes the variable while "" sets it to an empty string; the cases need both states.
    auto set = [](const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    for (const Case& c : cases) {
        set("DEFLUX_NO_LIBZ", c.value);
        set("VADR_NO_LIBZ", c.older_value);
        const std::string what = std::string(c.value ? c.value : "unset") + " / " + (c.older_value ? c.older_value : "unset");
        // A non-empty DEFLUX_NO_LIBZ decides alone, so "0" with an older "1" still allows zlib.
        // When it is unset or empty the older name decides, so "" with "1" refuses. Only the exact
        // text "0" means off: "00" disables zlib just as "yes" does.
        EXPECT_EQ(z::detail::libz_allowed(), c.allowed) << what;
        z::Coder e = z::detail::resolve_coder(z::automatic);
        EXPECT_EQ(e, c.allowed ? z::system : z::builtin) << what;
        // An explicit request for the built-in coder holds whatever the switch says.
        EXPECT_EQ(z::detail::resolve_coder(z::builtin), z::builtin);
    }
    unsetenv("DEFLUX_NO_LIBZ");
    unsetenv("VADR_NO_LIBZ");
    ASSERT_TRUE(z::detail::libz().ok);  // the machine's zlib
    EXPECT_EQ(z::detail::libz().version[0], '1');
}

// Outcome of one `segment` call; `bytes` excludes the history that was placed in front of it.
struct Seg {
    RunResult r;
    Bytes bytes;
};

// Decodes from `start` with `history` already in the output, by either
// decoder.
Seg segment(bool system, const Bytes& in, uint64_t start, uint64_t stop, const Bytes& history,
            uint64_t limit = z::kNoLimit) {
    z::Buffer b;
    b.append(history.data(), history.size());
    // The output starts with its size at the end of the history, so back-references can reach into
    // it and new bytes are appended after it.
    z::Out o;
    o.data = b.data;
    o.size = b.size;
    o.capacity = b.capacity;
    o.buffer = &b;
    o.limit = limit;
    Seg s;
    if (system) {
        s.r = z::detail::libz_segment(in.data(), in.size(), start, stop, o);
    } else {
        Inflater inf(in.data(), in.size(), start, o);
        s.r = inf.run(stop);
    }
    // The decoders write through `o`, so `b` is read only after this sync.
    z::detail::out_sync(o);
    s.bytes.assign(b.data + history.size(), b.data + b.size);
    return s;
}

TEST(Libz, SegmentsFromEveryBlockBoundaryMatchBuiltin) {
    z::detail::libz_load();
    ASSERT_TRUE(z::detail::libz().ok);
    // Many small blocks (memLevel 1), so boundaries fall on every bit offset.
    Bytes data = text_bytes(kSanitized ? 60000 : 300000, 40);
    Bytes s = zlib_compress(data, 6, z::raw, Z_DEFAULT_STRATEGY, 1);
    std::vector<uint64_t> bounds;
    std::vector<uint64_t> sizes;
    {
        z::Buffer b;
        z::Out o;
        o.buffer = &b;
        Inflater inf(s.data(), s.size(), 0, o);
        for (;;) {
            // A stop one bit past the current position makes the run pause at the next block
            // boundary. Each pause records the boundary's bit offset and the output size there,
            // which is the history length needed to restart from it. The final block ends with
            // another status and leaves the loop.
            RunResult r = inf.run(inf.bit_pos() + 1);
            if (r.status != z::detail::paused) break;
            bounds.push_back(r.end_bit);
            sizes.push_back(o.size);
        }
    }
    // At least nine boundaries give `k` the values 0 to 7 or more, so the run to the end of the
    // stream happens from at least two starts.
    ASSERT_GT(bounds.size(), 8u);
    int unaligned = 0;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        Bytes history(data.begin(), data.begin() + static_cast<long>(sizes[k]));
        Seg a = segment(false, s, bounds[k], bounds[k + 1], history);
        Seg b = segment(true, s, bounds[k], bounds[k + 1], history);
        ASSERT_EQ(a.r.status, z::detail::paused) << k;
        ASSERT_EQ(b.r.status, z::detail::paused) << k;
        ASSERT_EQ(a.r.end_bit, bounds[k + 1]);
        ASSERT_EQ(b.r.end_bit, bounds[k + 1]);
        ASSERT_TRUE(a.bytes == b.bytes) << k;
        ASSERT_TRUE(std::equal(a.bytes.begin(), a.bytes.end(), data.begin() + static_cast<long>(sizes[k])));
        unaligned += bounds[k] % 8 != 0;
        // To the end of the stream.
        if (k % 7 == 0) {
            Seg c = segment(true, s, bounds[k], z::kNoStop, history);
            ASSERT_EQ(c.r.status, z::detail::done);
            ASSERT_EQ(c.r.end_bit, segment(false, s, bounds[k], z::kNoStop, history).r.end_bit);
        }
    }
    // Guards the test itself: without a start inside a byte, the bit-offset handling would go
    // unexercised.
    EXPECT_GT(unaligned, 0);
}

TEST(Libz, SegmentHistoryReachesBack32KiB) {
    // 100 KiB of history; a fixed block copying 10 bytes from 32,768 back.
    Bytes history = random_bytes(100 * 1024, 41);
    // Fixed codes: length 10 = symbol 264 (7 bits 0001000), distance 32768 =
    // symbol 29 (5 bits 11101) with 13 extra bits 8191.
    uint64_t acc = 0;
    int n = 0;
    Bytes s;
    // Appends the low `k` bits of `v`, lowest first, which is how deflate packs header fields and
    // extra bits.
    auto put = [&](uint32_t v, int k) {
        for (int i = 0; i < k; ++i) {
            acc |= uint64_t((v >> i) & 1) << n;
            if (++n == 8) {
                s.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
    };
    // Huffman codes go in highest bit first, the reverse of `put`, so they are fed one bit at a
    // time.
    auto code = [&](uint32_t c, int len) {
        for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
    };
    // Final-block flag, then block type 1 (fixed codes).
    put(1, 1);
    put(1, 2);
    code(264 - 256, 7);
    code(29, 5);
    // Distance symbol 29 starts at 24577, and 24577 + 8191 = 32768, the farthest deflate allows.
    put(8191, 13);
    // End of block, symbol 256, is seven zero bits.
    code(0, 7);
    // The block takes 1 + 2 + 7 + 5 + 13 + 7 = 35 bits, so three bits remain for a fifth byte.
    if (n) s.push_back(static_cast<uint8_t>(acc));
    Bytes want(history.end() - 32768, history.end() - 32768 + 10);
    for (bool system : {false, true}) {
        Seg r = segment(system, s, 0, z::kNoStop, history);
        EXPECT_EQ(r.r.status, z::detail::done) << system;
        EXPECT_EQ(r.bytes, want) << system;
        // Without enough history the same reference fails.
        Bytes short_history(history.end() - 32767, history.end());
        EXPECT_EQ(segment(system, s, 0, z::kNoStop, short_history).r.status, z::detail::failed) << system;
    }
}

TEST(Libz, SegmentLimitsAndFixedRegions) {
    Bytes data = text_bytes(200000, 42);
    Bytes s = zlib_compress(data, 6, z::raw, Z_DEFAULT_STRATEGY, 1);
    // A limit pauses both decoders at the same block boundary.
    Seg a = segment(false, s, 0, z::kNoStop, {}, 50000);
    Seg b = segment(true, s, 0, z::kNoStop, {}, 50000);
    EXPECT_EQ(a.r.status, z::detail::paused);
    EXPECT_EQ(b.r.status, z::detail::paused);
    EXPECT_EQ(a.r.end_bit, b.r.end_bit);
    EXPECT_EQ(a.bytes.size(), b.bytes.size());
    // A fixed region one byte short fails, exactly large enough succeeds.
    for (uint64_t cap : {data.size() - 1, data.size()}) {
        Bytes region(cap + 8, 0xEE);
        // With no `buffer` set, the output is confined to the caller's region; the eight 0xEE
        // bytes past `cap` reveal any overrun.
        z::Out o;
        o.data = region.data();
        o.capacity = cap;
        RunResult r = z::detail::libz_segment(s.data(), s.size(), 0, z::kNoStop, o);
        EXPECT_EQ(r.status == z::detail::done, cap == data.size()) << cap;
        EXPECT_LE(o.size, cap);
        for (size_t k = cap; k < region.size(); ++k) ASSERT_EQ(region[k], 0xEE);
    }
    // Cut short: failure, not a hang.
    Bytes cut(s.begin(), s.begin() + static_cast<long>(s.size() / 2));
    EXPECT_EQ(segment(true, cut, 0, z::kNoStop, {}).r.status, z::detail::failed);
    EXPECT_EQ(segment(true, s, 8 * s.size() + 8, z::kNoStop, {}).r.status, z::detail::failed);  // start past the end
}

}  // namespace
