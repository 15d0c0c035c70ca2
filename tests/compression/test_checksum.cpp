// CRC-32 and Adler-32 against zlib and the published check values, across
// the 4 MiB chunk boundary of the parallel checksum and for every thread
// count, by every kernel level the CPU has (portable, SSSE3/PCLMULQDQ, AVX2,
// AVX-512/VPCLMULQDQ); parallel_for's contract.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tests/compression/test_util.hpp"

using namespace ktest;

namespace {

uint32_t zcrc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32_z(0, p, n)); }
uint32_t zadler(const uint8_t* p, size_t n) { return static_cast<uint32_t>(adler32_z(1, p, n)); }

TEST(Checksum, CheckValuesAndEmpty) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(z::checksum(true, digits, 9, 1), 0xCBF43926u);
    EXPECT_EQ(z::checksum(false, digits, 9, 1), 0x091E01DEu);
    EXPECT_EQ(~z::crc_update(0xFFFFFFFFu, digits, 9), 0xCBF43926u);
    EXPECT_EQ(z::checksum(true, digits, 0, 0), 0u);
    EXPECT_EQ(z::checksum(false, digits, 0, 0), 1u);
}

TEST(Checksum, SmallLengthsAndOffsetsMatchZlib) {
    // Every length 0..300 at every alignment 0..7: the slicing loop and the
    // byte tail must agree with zlib.
    Bytes d = random_bytes(320, 7);
    for (size_t off = 0; off < 8; ++off)
        for (size_t n = 0; n + off <= 308; ++n) {
            ASSERT_EQ(z::checksum(true, d.data() + off, n, 1), zcrc(d.data() + off, n)) << off << " " << n;
            ASSERT_EQ(z::checksum(false, d.data() + off, n, 1), zadler(d.data() + off, n)) << off << " " << n;
        }
}

// Every level from portable up to what this CPU runs.
std::vector<int> levels() {
    std::vector<int> v;
    for (int l = z::detail::kPortable; l <= z::detail::cpu_simd_level(); ++l) v.push_back(l);
    return v;
}

TEST(Checksum, EveryKernelLevelMatchesZlib) {
    // Lengths around each kernel's thresholds (16-byte folds from 64, eight
    // accumulators from 256, 64-byte folds from 512, Adler units of 32 and
    // 64 and rounds of 128), continuing a register that is not the initial one, at odd
    // alignments; then a long run that crosses the Adler block of 1024 units
    // several times.
    Bytes d = random_bytes(5000, 21);
    const uint32_t crc0 = 0x1234ABCDu, adler0 = 0x0ABC1234u;
    for (int level : levels())
        for (size_t off : {size_t(0), size_t(1), size_t(7)})
            for (size_t n = 0; n + off <= 4200; n += n < 1100 ? 1 : 61) {
                const uint8_t* p = d.data() + off;
                ASSERT_EQ(z::detail::crc_update_at(level, crc0, p, n), ~static_cast<uint32_t>(crc32_z(~crc0, p, n)))
                    << "level " << level << " offset " << off << " length " << n;
                ASSERT_EQ(z::detail::adler32_at(level, adler0, p, n), static_cast<uint32_t>(adler32_z(adler0, p, n)))
                    << "level " << level << " offset " << off << " length " << n;
            }
    Bytes big = random_bytes((size_t(3) << 20) + 333, 22);
    Bytes ones(300000, 0xFF);
    for (int level : levels()) {
        EXPECT_EQ(~z::detail::crc_update_at(level, 0xFFFFFFFFu, big.data(), big.size()), zcrc(big.data(), big.size()))
            << level;
        EXPECT_EQ(z::detail::adler32_at(level, 1, big.data(), big.size()), zadler(big.data(), big.size())) << level;
        // All-ones bytes from sums just below the modulus make every lane
        // sum as large as it gets.
        EXPECT_EQ(z::detail::adler32_at(level, 0xFFF0FFF0u, ones.data(), ones.size()),
                  static_cast<uint32_t>(adler32_z(0xFFF0FFF0u, ones.data(), ones.size())))
            << level;
    }
}

TEST(Checksum, NoSimdVariableForcesThePortableKernels) {
    struct Case {
        const char* value;        // DEFLUX_NO_SIMD; null: unset
        const char* older_value;  // VADR_NO_SIMD, the name of earlier versions
        bool forbidden;
    } cases[] = {{nullptr, nullptr, false}, {"", nullptr, false},  {"0", nullptr, false}, {"1", nullptr, true},
                 {"00", nullptr, true},     {"yes", nullptr, true}, {nullptr, "1", true},  {"", "1", true},
                 {"0", "1", false},         {"1", "0", true}};
    auto set = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    for (const Case& c : cases) {
        set("DEFLUX_NO_SIMD", c.value);
        set("VADR_NO_SIMD", c.older_value);
        EXPECT_EQ(z::detail::simd_forbidden(), c.forbidden)
            << (c.value ? c.value : "(unset)") << " / " << (c.older_value ? c.older_value : "(unset)");
    }
    unsetenv("DEFLUX_NO_SIMD");
    unsetenv("VADR_NO_SIMD");
}

TEST(Checksum, AdlerBlockBoundaryWithAllOnes) {
    // 0xFF bytes make the sums grow fastest: 5552 is the largest block that
    // cannot overflow, 5553 crosses into a second block.
    for (size_t n : {5551u, 5552u, 5553u, 11104u, 11105u, 100000u}) {
        Bytes d(n, 0xFF);
        EXPECT_EQ(z::checksum(false, d.data(), n, 1), zadler(d.data(), n)) << n;
    }
}

TEST(Checksum, ChunkBoundaryAndEveryThreadCount) {
    const uint64_t C = 4194304;
    Bytes d = random_bytes(3 * C + 12345, 11);
    struct Case {
        uint64_t len;
        const char* what;
    } cases[] = {
        {C, "exactly one chunk: single pass"},
        {C + 1, "second chunk of one byte"},
        {2 * C, "two full chunks"},
        {3 * C + 12345, "three chunks and a tail"},
    };
    for (const Case& c : cases) {
        uint32_t want_crc = zcrc(d.data(), c.len), want_adler = zadler(d.data(), c.len);
        for (int t : {1, 2, 3, 7, 0, -1}) {
            EXPECT_EQ(z::checksum(true, d.data(), c.len, t), want_crc) << c.what << " threads " << t;
            EXPECT_EQ(z::checksum(false, d.data(), c.len, t), want_adler) << c.what << " threads " << t;
        }
    }
}

TEST(Checksum, CombineMatchesZlibCombine) {
    Bytes d = random_bytes(70000, 3);
    for (size_t split : {size_t(0), size_t(1), size_t(5552), size_t(65521), size_t(65522), size_t(70000)}) {
        uint32_t a = zcrc(d.data(), split), b = zcrc(d.data() + split, d.size() - split);
        EXPECT_EQ(z::detail::crc32_combine(a, b, d.size() - split), zcrc(d.data(), d.size())) << split;
        uint32_t x = zadler(d.data(), split), y = zadler(d.data() + split, d.size() - split);
        EXPECT_EQ(z::detail::adler32_combine(x, y, d.size() - split), zadler(d.data(), d.size())) << split;
    }
    // Lengths far beyond one buffer (only the length matters to combine).
    for (uint64_t L : {uint64_t(1) << 32, (uint64_t(1) << 33) + 17, uint64_t(65521) * 65521}) {
        EXPECT_EQ(z::detail::crc32_combine(0x12345678u, 0x9ABCDEF0u, L),
                  static_cast<uint32_t>(crc32_combine64(0x12345678u, 0x9ABCDEF0u, static_cast<z_off64_t>(L))))
            << L;
        EXPECT_EQ(z::detail::adler32_combine(0x12345678u, 0x0BCDEF01u, L),
                  static_cast<uint32_t>(adler32_combine64(0x12345678u, 0x0BCDEF01u, static_cast<z_off64_t>(L))))
            << L;
    }
}

TEST(ParallelFor, RunsEveryTaskOnceAndReportsFailures) {
    EXPECT_TRUE(z::parallel_for(0, 4, [](uint64_t) { return false; }));  // no task at all

    std::vector<uint64_t> order;
    EXPECT_TRUE(z::parallel_for(5, 1, [&](uint64_t i) { order.push_back(i); }));
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4}));  // one thread: index order

    for (int t : {2, 3, 0}) {
        std::vector<std::atomic<int>> hits(1000);
        EXPECT_TRUE(z::parallel_for(1000, t, [&](uint64_t i) { hits[i]++; }));
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
        // A failing and a throwing task: the others still run, result false.
        std::vector<std::atomic<int>> ran(100);
        bool ok = z::parallel_for(100, t, [&](uint64_t i) {
            ran[i]++;
            if (i == 17) throw std::runtime_error("task");
            return i != 42;
        });
        EXPECT_FALSE(ok);
        for (auto& h : ran) ASSERT_EQ(h.load(), 1);
    }
    // One thread: an exception leaves parallel_for.
    EXPECT_THROW(z::parallel_for(3, 1, [](uint64_t i) { if (i == 1) throw std::runtime_error("x"); }),
                 std::runtime_error);
}

}  // namespace
