// Tile starts and the Gaussian importance map.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/inference/sliding.h"

namespace {

using korv::compute_steps;
using korv::gaussian_map;

// One axis: image extent n, patch extent p and step, the wanted stride as a fraction of p. The
// first start is 0 and the last n - p, so the tiles reach both ends of the axis.
struct StepCase {
    int64_t n, p;
    float step;
    std::vector<int64_t> starts;
};

TEST(ComputeSteps, Table) {
    // The wanted stride step * p is an upper limit: the count is ceil((n - p) / (step * p)) + 1
    // and the real stride spreads n - p evenly over the gaps. For 129, 64, 0.5 the limit is 32,
    // ceil(65/32) = 3 gaps give 4 tiles, and the starts 0, 21.67, 43.33, 65 round to 0, 22, 43,
    // 65.
    const StepCase cases[] = {
        {256, 256, 0.5f, {0}},                // image equals the patch: one tile
        {300, 256, 0.5f, {0, 44}},            // ceil(44/128) + 1 = 2 tiles
        {512, 256, 0.5f, {0, 128, 256}},      // stride exactly the target
        {129, 64, 0.5f, {0, 22, 43, 65}},     // stride 65/3, rounded to nearest
        {11, 6, 0.5f, {0, 3, 5}},             // stride 2.5: halves round away from zero
        {16, 8, 1.0f, {0, 8}},                // step 1: tiles abut without overlap
        {10, 4, 0.3f, {0, 1, 2, 4, 5, 6}},    // float stride just above 1.2: 5 + 1 tiles
    };
    for (const StepCase& c : cases) {
        EXPECT_EQ(compute_steps(c.n, c.p, c.step), c.starts) << "n=" << c.n << " p=" << c.p;
    }
}

// One voxel short is enough to be refused. The message is compared whole, so rewording it breaks
// this test.
TEST(ComputeSteps, RefusesImageSmallerThanPatch) {
    try {
        compute_steps(255, 256, 0.5f);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "image smaller than patch (pad first)");
    }
}

TEST(GaussianMap, CubicPatchOfFour) {
    // Sigma is an eighth of the extent, here 0.5, and the centre is extent / 2, here 2.
    const std::vector<float> map = gaussian_map({4, 4, 4});
    ASSERT_EQ(map.size(), 64u);
    auto at = [&](int z, int y, int x) { return map[(z * 4 + y) * 4 + x]; };
    // The exponent is 0 here, so the peak can be compared exactly, without a tolerance.
    EXPECT_EQ(at(2, 2, 2), 10.0f);  // centre is the upper middle voxel
    // One voxel off centre is 1 / 0.5 = 2 sigma, and exp(-0.5 * 2 * 2) = exp(-2).
    EXPECT_FLOAT_EQ(at(2, 2, 3), 10.0f * std::exp(-2.0f));
    // Even extent: voxel 0 lies two sigma further out than voxel 3.
    EXPECT_FLOAT_EQ(at(0, 2, 2), 10.0f * std::exp(-8.0f));
    EXPECT_FLOAT_EQ(at(3, 2, 2), 10.0f * std::exp(-2.0f));
    // The exponents of the axes add up: 4 sigma on each of the three gives 8 + 8 + 8 = 24.
    EXPECT_FLOAT_EQ(at(0, 0, 0), 10.0f * std::exp(-24.0f));
}

// Three different extents, so that swapped axes or strides cannot pass as they could on a cube.
TEST(GaussianMap, RectangularPatchLayoutAndRange) {
    // Extents 3, 5 and 8 have sigma 0.375, 0.625, 1 and centres 1, 2, 4;
    // the layout is x fastest.
    const std::vector<float> map = gaussian_map({3, 5, 8});
    ASSERT_EQ(map.size(), 120u);
    const double s[3] = {0.375, 0.625, 1.0};
    const int c[3] = {1, 2, 4};
    float peak = 0.0f;
    for (int z = 0; z < 3; ++z) {
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 8; ++x) {
                const double dz = (z - c[0]) / s[0], dy = (y - c[1]) / s[1], dx = (x - c[2]) / s[2];
                const double expected = 10.0 * std::exp(-0.5 * (dz * dz + dy * dy + dx * dx));
                const float v = map[(z * 5 + y) * 8 + x];
                // The tolerance is relative because the corners are tiny: at (0, 0, 0) the value
                // is about 6e-7, where an absolute 1e-5 would accept even zero.
                EXPECT_NEAR(v, expected, 1e-5 * expected) << z << "," << y << "," << x;
                EXPECT_GT(v, 0.0f);
                peak = std::max(peak, v);
            }
        }
    }
    EXPECT_EQ(peak, 10.0f);
}

TEST(FitTile, ShrinksFreeAxesToTheImage) {
    using korv::fit_tile;
    const std::array<int64_t, 3> patch{256, 256, 192}, free{-1, -1, -1};
    // In declared, -1 marks an axis that may shrink; a positive extent or 0 keeps the patch
    // extent.
    struct Row {
        const char* what;
        korv::Extents image;
        std::array<int64_t, 3> declared;
        int64_t multiple;
        std::array<int64_t, 3> tile;
    };
    // A free axis is the image extent rounded up to the multiple, at least one multiple and at
    // most the patch. In the first row 11 and 40 become 64, while 300 would become 320 and is
    // capped at 192.
    const Row rows[] = {
        {"worked example", {11, 40, 300}, free, 64, {64, 64, 192}},
        {"image larger than the patch", {300, 300, 300}, free, 64, {256, 256, 192}},
        {"exact multiple stays", {128, 64, 192}, free, 64, {128, 64, 192}},
        {"rounding never passes the patch", {250, 250, 190}, free, 64, {256, 256, 192}},
        {"the model's own multiple", {11, 33, 100}, free, 16, {16, 48, 112}},
        {"fixed axes keep the patch", {11, 11, 11}, {256, -1, 192}, 64, {256, 64, 192}},
        {"unknown extents (0) keep the patch", {11, 11, 11}, {0, 0, 0}, 64, {256, 256, 192}},
        {"an empty axis still gets one multiple", {0, 11, 11}, free, 32, {32, 32, 32}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(fit_tile(row.image, patch, row.declared, row.multiple), row.tile);
    }
}

}  // namespace
