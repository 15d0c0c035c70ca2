// Clipping of voxels far outside an image's intensity range before the
// z-score: ordinary images untouched to the bit, a few outliers set to the
// bound, background and non-finite voxels never touched.
#include "core/image/intensity_outliers.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace korv {
namespace {

// A 24^3 grid: zero background around a cube of tissue between 10 and 130.
Volume brain() {
    Volume v;
    v.nz = v.ny = v.nx = 24;
    v.data.assign(24 * 24 * 24, 0.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(10.0f, 130.0f);
    for (int64_t z = 4; z < 20; ++z)
        for (int64_t y = 4; y < 20; ++y)
            for (int64_t x = 4; x < 20; ++x) v.data[(z * 24 + y) * 24 + x] = u(rng);
    return v;
}

int64_t at(int64_t z, int64_t y, int64_t x) { return (z * 24 + y) * 24 + x; }

TEST(IntensityOutliers, TableOfImages) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* name;
        std::vector<std::pair<int64_t, float>> planted;  // voxel, value
        int64_t clipped;
        std::vector<int64_t> at_high, at_low;  // planted voxels expected at a bound
    };
    const Row rows[] = {
        // The ordinary image: nothing changes, to the bit.
        {"clean", {}, 0, {}, {}},
        // The brightest tissue of a scan is within the range, however bright.
        {"bright but plausible", {{at(10, 10, 10), 300.0f}}, 0, {}, {}},
        // One voxel of 1e5 or 1e6 set every tissue's z-score to about zero.
        {"hot voxel 1e5", {{at(10, 10, 10), 1e5f}}, 1, {at(10, 10, 10)}, {}},
        {"hot voxel 1e6 in the background", {{at(1, 1, 1), 1e6f}}, 1, {at(1, 1, 1)}, {}},
        {"cold voxel", {{at(12, 12, 12), -1e6f}}, 1, {}, {at(12, 12, 12)}},
        {"a few of each", {{at(5, 5, 5), 3e4f}, {at(6, 6, 6), 5e5f}, {at(7, 7, 7), -2e4f}}, 3,
         {at(5, 5, 5), at(6, 6, 6)}, {at(7, 7, 7)}},
        // Not finite: the pipeline's concern, not clipped here.
        {"not finite", {{at(8, 8, 8), nan}, {at(9, 9, 9), inf}}, 0, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Volume v = brain();
        for (const auto& p : row.planted) v.data[p.first] = p.second;
        const Volume before = v;
        const OutlierClip clip = clip_intensity_outliers(v);
        EXPECT_EQ(clip.clipped, row.clipped);
        // Every voxel not expected at a bound keeps its bits.
        std::vector<bool> moved(v.data.size(), false);
        for (int64_t i : row.at_high) {
            moved[i] = true;
            EXPECT_EQ(v.data[i], clip.high);
        }
        for (int64_t i : row.at_low) {
            moved[i] = true;
            EXPECT_EQ(v.data[i], clip.low);
        }
        for (size_t i = 0; i < v.data.size(); ++i)
            if (!moved[i]) ASSERT_EQ(std::memcmp(&v.data[i], &before.data[i], sizeof(float)), 0) << "voxel " << i;
        if (row.clipped > 0) {
            // Far outside the tissue's 10..130, and the farthest value named.
            EXPECT_GT(clip.high, 600.0f);
            EXPECT_LT(clip.low, -400.0f);
            float farthest = 0.0f;
            for (const auto& p : row.planted)
                if (std::fabs(p.second) > std::fabs(farthest)) farthest = p.second;
            EXPECT_EQ(clip.extreme, farthest);
        }
    }
}

TEST(IntensityOutliers, NoRangeToJudgeByClipsNothing) {
    // A mask image (one value) with one stray value: its quantiles are
    // equal, and every other value would be "outside".
    Volume v = brain();
    for (float& x : v.data)
        if (x != 0.0f) x = 1.0f;
    v.data[at(10, 10, 10)] = 1e5f;
    const Volume before = v;
    EXPECT_EQ(clip_intensity_outliers(v).clipped, 0);
    EXPECT_EQ(v.data, before.data);

    Volume empty;
    EXPECT_EQ(clip_intensity_outliers(empty).clipped, 0);
    Volume zeros = brain();
    std::fill(zeros.data.begin(), zeros.data.end(), 0.0f);
    EXPECT_EQ(clip_intensity_outliers(zeros).clipped, 0);
}

// More than 2^20 tissue voxels, so that the sample takes every second
// one, and hot and cold voxels spread over the blocks of every team: the
// sample, the bounds, the clipped voxels and the farthest value are those
// of one thread's pass, whatever the team.
TEST(IntensityOutliers, IndependentOfThreadCount) {
    Volume v;
    v.nz = v.ny = v.nx = 104;
    v.data.resize(104 * 104 * 104);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(10.0f, 130.0f);
    for (float& x : v.data) x = u(rng);
    for (int64_t i = 0; i < 12; ++i) v.data[static_cast<size_t>(i * 93001 + 17)] = i % 3 == 0 ? -1e5f - i : 1e5f + i;
    v.data[5] = 0.0f;  // background, never counted
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    Volume one = v;
    const OutlierClip ref = clip_intensity_outliers(one);
    ASSERT_EQ(ref.clipped, 12);
    EXPECT_EQ(ref.extreme, -1e5f - 9);
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        Volume many = v;
        const OutlierClip clip = clip_intensity_outliers(many);
        EXPECT_EQ(clip.clipped, ref.clipped);
        EXPECT_EQ(clip.low, ref.low);
        EXPECT_EQ(clip.high, ref.high);
        EXPECT_EQ(clip.extreme, ref.extreme);
        EXPECT_EQ(std::memcmp(many.data.data(), one.data.data(), many.data.size() * sizeof(float)), 0);
    }
    omp_set_num_threads(saved);
}

}  // namespace
}  // namespace korv
