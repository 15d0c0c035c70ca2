// Orientation from an affine, the canonical affine and the reorienting copies.
#include "core/image/orient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

namespace korv {
namespace {

Affine from_columns(const float c0[3], const float c1[3], const float c2[3],
                    const float trans[3]) {
    Affine a{};
    for (int r = 0; r < 3; ++r) {
        a[4 * r + 0] = c0[r];
        a[4 * r + 1] = c1[r];
        a[4 * r + 2] = c2[r];
        a[4 * r + 3] = trans[r];
    }
    a[15] = 1.0f;
    return a;
}

// Bitwise equality, so that -0.0 and +0.0 are told apart.
bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(AxesToCanonical, TableOfAffines) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float o[3] = {0, 0, 0};
    struct Case {
        const char* what;
        float c0[3], c1[3], c2[3];
        AxisMap perm, flip;
    };
    const Case cases[] = {
        // identity
        {"identity", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 2}, {1, 1, 1}},
        // diag(-2, 3, 4): only axis 0 reversed
        {"diag(-2,3,4)", {-2, 0, 0}, {0, 3, 0}, {0, 0, 4}, {0, 1, 2}, {-1, 1, 1}},
        // axis 0 along world z, 1 along x, 2 along y
        {"permuted", {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {2, 0, 1}, {1, 1, 1}},
        // all reversed and permuted (LPI-like, slices first)
        {"reversed", {0, 0, -3}, {0, -2, 0}, {-1, 0, 0}, {2, 1, 0}, {-1, -1, -1}},
        // tie 0.7071/0.7071 goes to world x; axis 1 then may only take y or z
        {"tie", {0.7071f, 0.7071f, 0}, {0.9f, 0.1f, 0.2f}, {0, 0, 1}, {0, 2, 1}, {1, 1, 1}},
        // greedy: axis 0 takes x although axis 1 leans on x harder
        {"greedy", {0.6f, 0.5f, 0}, {0.99f, 0.1f, 0}, {0, 0, 1}, {0, 1, 2}, {1, 1, 1}},
        // chosen entry -0.0 counts as non-negative
        {"-0.0", {-0.0f, 0, 0}, {0, -0.0f, 0}, {0, 0, -0.0f}, {0, 1, 2}, {1, 1, 1}},
        // a zero column still gets the first free axis (0 > -1)
        {"zero column", {0, 1, 0}, {0, 0, 0}, {0, 0, 5}, {1, 0, 2}, {1, 1, 1}},
        // a NaN entry is never picked over a number
        {"NaN beside number", {nan, -0.5f, 0}, {0, 0, 1}, {1, 0, 0}, {1, 2, 0}, {-1, 1, 1}},
        // NaN on every free axis: the first free axis, flip +1
        {"all NaN", {nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}, {0, 1, 2}, {1, 1, 1}},
        // NaN on the free axes of axis 1 only: first free axis among {y, z}
        {"NaN on free axes", {1, 0, 0}, {7, nan, nan}, {0, 1, 0}, {0, 1, 2}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AxisMap perm{-9, -9, -9}, flip{0, 0, 0};
        axes_to_canonical(from_columns(c.c0, c.c1, c.c2, o), perm, flip);
        EXPECT_EQ(perm, c.perm);
        EXPECT_EQ(flip, c.flip);
    }
}

// Whatever the affine, perm is a permutation and flip is +-1.
TEST(AxesToCanonical, AlwaysAPermutation) {
    std::mt19937 rng(7);
    const float pool[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
    for (int n = 0; n < 2000; ++n) {
        Affine a{};
        for (float& v : a) v = pool[rng() % 8];
        AxisMap perm{}, flip{};
        axes_to_canonical(a, perm, flip);
        AxisMap sorted = perm;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, (AxisMap{0, 1, 2}));
        for (int32_t f : flip) ASSERT_TRUE(f == 1 || f == -1);
    }
}

TEST(CanonicalizeAffine, WorkedExamples) {
    const float t[3] = {10, 20, 30};
    {
        // diag(-2, 3, 4), extents (5, 6, 7): diag(2, 3, 4), translation (2, 20, 30)
        const float c0[3] = {-2, 0, 0}, c1[3] = {0, 3, 0}, c2[3] = {0, 0, 4};
        const Affine a = from_columns(c0, c1, c2, t);
        AxisMap perm{}, flip{};
        axes_to_canonical(a, perm, flip);
        const Affine r = canonicalize_affine(a, perm, flip, {5, 6, 7});
        const Affine want = {2, 0, 0, 2, 0, 3, 0, 20, 0, 0, 4, 30, 0, 0, 0, 1};
        EXPECT_EQ(r, want);
    }
    {
        // already canonical: returned unchanged, including an oblique entry
        const float c0[3] = {1.5f, 0.25f, 0}, c1[3] = {0, 2, 0}, c2[3] = {0.125f, 0, 3};
        const Affine a = from_columns(c0, c1, c2, t);
        AxisMap perm{}, flip{};
        axes_to_canonical(a, perm, flip);
        EXPECT_EQ(canonicalize_affine(a, perm, flip, {9, 8, 7}), a);
    }
}

// For every orientation the canonical affine sends each canonical index to
// the world point the source affine gives its source voxel.
TEST(CanonicalizeAffine, SameWorldPoint) {
    const int64_t n[3] = {4, 5, 6};
    AxisMap perm{0, 1, 2};
    do {
        for (int signs = 0; signs < 8; ++signs) {
            const AxisMap flip{signs & 1 ? -1 : 1, signs & 2 ? -1 : 1, signs & 4 ? -1 : 1};
            Affine a{};
            a[15] = 1;
            for (int s = 0; s < 3; ++s) a[4 * perm[s] + s] = 1.25f * flip[s] * (s + 1);
            a[1] += 0.125f;  // a little obliquity
            a[3] = -7;
            a[7] = 11;
            a[11] = 3.5f;
            AxisMap p2{}, f2{};
            axes_to_canonical(a, p2, f2);
            ASSERT_EQ(p2, perm);
            ASSERT_EQ(f2, flip);
            const Affine r = canonicalize_affine(a, perm, flip, {n[0], n[1], n[2]});
            for (int64_t k = 0; k < n[2]; ++k)
                for (int64_t j = 0; j < n[1]; ++j)
                    for (int64_t i = 0; i < n[0]; ++i) {
                        const int64_t v[3] = {i, j, k};
                        double u[3];
                        for (int s = 0; s < 3; ++s)
                            u[perm[s]] = flip[s] == 1 ? v[s] : n[s] - 1 - v[s];
                        for (int row = 0; row < 3; ++row) {
                            double ws = a[4 * row + 3], wc = r[4 * row + 3];
                            for (int c = 0; c < 3; ++c) {
                                ws += double(a[4 * row + c]) * v[c];
                                wc += double(r[4 * row + c]) * u[c];
                            }
                            ASSERT_NEAR(ws, wc, 1e-4);
                        }
                    }
        }
    } while (std::next_permutation(perm.begin(), perm.end()));
}

// All 48 orientations: every source voxel lands where the definition puts it,
// and copying back reproduces the source bit for bit (negative zero, NaN
// payloads and denormals included).
TEST(ReorientCopy, AllOrientationsRoundTrip) {
    const int64_t n[3] = {3, 4, 5};
    const int64_t count = n[0] * n[1] * n[2];
    std::vector<float> src(count);
    std::iota(src.begin(), src.end(), 1.0f);
    src[1] = -0.0f;
    src[2] = std::numeric_limits<float>::quiet_NaN();
    src[3] = std::numeric_limits<float>::denorm_min();
    AxisMap perm{0, 1, 2};
    int combos = 0;
    do {
        for (int signs = 0; signs < 8; ++signs) {
            const AxisMap flip{signs & 1 ? -1 : 1, signs & 2 ? -1 : 1, signs & 4 ? -1 : 1};
            SCOPED_TRACE(testing::Message() << "perm " << perm[0] << perm[1] << perm[2]
                                            << " signs " << signs);
            Volume v;
            copy_reorient_to_canonical(src.data(), n[0], n[1], n[2], perm, flip, v);
            int64_t e[3];
            for (int a = 0; a < 3; ++a) e[perm[a]] = n[a];
            ASSERT_EQ(v.nx, e[0]);
            ASSERT_EQ(v.ny, e[1]);
            ASSERT_EQ(v.nz, e[2]);
            ASSERT_EQ(int64_t(v.data.size()), count);
            for (int64_t k = 0; k < n[2]; ++k)
                for (int64_t j = 0; j < n[1]; ++j)
                    for (int64_t i = 0; i < n[0]; ++i) {
                        const int64_t s[3] = {i, j, k};
                        int64_t u[3];
                        for (int a = 0; a < 3; ++a)
                            u[perm[a]] = flip[a] == 1 ? s[a] : n[a] - 1 - s[a];
                        ASSERT_TRUE(same_bits(v.data[(u[2] * v.ny + u[1]) * v.nx + u[0]],
                                              src[i + n[0] * (j + n[1] * k)]));
                    }
            std::vector<float> back(count, 99.0f);
            copy_reorient_from_canonical(v.data.data(), v.nz, v.ny, v.nx, n[0], n[1], n[2],
                                         perm, flip, back.data());
            for (int64_t x = 0; x < count; ++x) ASSERT_TRUE(same_bits(back[x], src[x]));
            ++combos;
        }
    } while (std::next_permutation(perm.begin(), perm.end()));
    EXPECT_EQ(combos, 48);
}

// The worked example: flip {-1, 1, 1} on extents (5, 6, 7) puts source i = 4
// at canonical x = 0.
TEST(ReorientCopy, ReversedAxisExample) {
    std::vector<float> src(5 * 6 * 7);
    std::iota(src.begin(), src.end(), 0.0f);
    Volume v;
    copy_reorient_to_canonical(src.data(), 5, 6, 7, {0, 1, 2}, {-1, 1, 1}, v);
    ASSERT_EQ(v.nx, 5);
    EXPECT_EQ(v.data[0], 4.0f);
    EXPECT_EQ(v.data[4], 0.0f);
    EXPECT_EQ(v.data[(2 * 6 + 3) * 5 + 1], src[3 + 5 * (3 + 6 * 2)]);
}

template <class T>
float first_converted(T value) {
    Volume v;
    copy_reorient_to_canonical(&value, 1, 1, 1, {0, 1, 2}, {1, 1, 1}, v);
    return v.data.at(0);
}

TEST(ReorientCopy, ElementConversions) {
    // extremes of each integer type are exact or rounded to nearest
    EXPECT_EQ(first_converted<uint8_t>(255), 255.0f);
    EXPECT_EQ(first_converted<int8_t>(-128), -128.0f);
    EXPECT_EQ(first_converted<uint16_t>(65535), 65535.0f);
    EXPECT_EQ(first_converted<int16_t>(-32768), -32768.0f);
    // unsigned 32-bit is never negative; 2^32-1 rounds up to 2^32
    EXPECT_EQ(first_converted<uint32_t>(4294967295u), 4294967296.0f);
    EXPECT_EQ(first_converted<uint32_t>(2147483648u), 2147483648.0f);
    EXPECT_EQ(first_converted<int32_t>(-2147483647 - 1), -2147483648.0f);
    EXPECT_EQ(first_converted<int32_t>(16777217), 16777216.0f);  // nearest, ties to even
    EXPECT_EQ(first_converted<float>(-1.5f), -1.5f);
    EXPECT_EQ(first_converted<double>(0.1), 0.1f);
    EXPECT_EQ(first_converted<double>(1e300), std::numeric_limits<float>::infinity());
}

TEST(ReorientCopy, ZeroExtentGivesEmptyVolume) {
    const float dummy = 1.0f;
    Volume v;
    v.data.assign(10, 3.0f);
    copy_reorient_to_canonical(&dummy, 4, 0, 3, {2, 0, 1}, {-1, -1, 1}, v);
    EXPECT_TRUE(v.data.empty());
    EXPECT_EQ(v.nz, 4);
    EXPECT_EQ(v.nx, 0);
    EXPECT_EQ(v.ny, 3);
    const uint8_t label = 5;
    uint8_t out = 77;
    copy_reorient_from_canonical(&label, 4, 3, 0, 4, 0, 3, {2, 0, 1}, {-1, -1, 1}, &out);
    EXPECT_EQ(out, 77);
}

// Exactly ni*nj*nk destination elements are written: the guard bytes around
// the destination stay untouched for uint8 labels.
TEST(ReorientCopy, FromCanonicalWritesOnlyDestination) {
    const int64_t ni = 3, nj = 2, nk = 4;
    std::vector<uint8_t> canon(ni * nj * nk);
    std::iota(canon.begin(), canon.end(), uint8_t(1));
    const AxisMap perm{1, 2, 0}, flip{-1, 1, -1};
    std::vector<uint8_t> dst(ni * nj * nk + 16, 0xAB);
    // canonical extents: x from the axis with perm 0 (k), y from i, z from j
    copy_reorient_from_canonical(canon.data(), nj, ni, nk, ni, nj, nk, perm, flip, dst.data() + 8);
    for (int g = 0; g < 8; ++g) {
        EXPECT_EQ(dst[g], 0xAB);
        EXPECT_EQ(dst[dst.size() - 1 - g], 0xAB);
    }
    std::vector<uint8_t> seen(dst.begin() + 8, dst.end() - 8);
    std::sort(seen.begin(), seen.end());
    std::vector<uint8_t> all(canon);
    EXPECT_EQ(seen, all);
}

}  // namespace
}  // namespace korv
