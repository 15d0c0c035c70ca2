/*
 * Checks two decisions made from voxel counts and volume, then a rewrite of class scores in place.
 * The score tests build a small grid with a known winner and runner-up, apply the rule, and read
 * the new winner back at each voxel or compare the raw scores.
 */
#include "core/segment/stripped_input.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korv {
namespace {

TEST(LooksSkullStripped, ABrainSizedMaskInAZeroBackground) {
    struct Case {
        const char* what;
        int64_t nonzero, total;
        double voxel_ml;
        bool stripped, brain;
    };
    // The first row has 1500000 of 7109137 voxels non-zero, about 21 %, and 1500000 x 0.001 is
    // 1500 ml. The slab and the phantom keep the two answers apart: mostly zero background, yet
    // too little volume for a brain.
    const Case cases[] = {
        {"a 1 mm stripped brain of 1500 ml in a 181x217x181 grid", 1500000, 181 * 217 * 181, 0.001, true, true},
        {"a mask 7 mm wider than the brain: 2730 ml", 2730000, 181 * 217 * 181, 0.001, true, true},
        {"a whole head of 4000 ml with an exact-zero background", 4000000, 181 * 217 * 181, 0.001, false, false},
        {"a brain cropped to its box: only 10 % of the grid is zero", 1500000, 1666667, 0.001, false, false},
        {"the same brain at 2 mm: 1500 ml in 187500 voxels", 187500, 91 * 109 * 91, 0.008, true, true},
        {"a stripped slab of 300 ml", 300000, 181 * 217 * 181, 0.001, true, false},
        {"a phantom of 400 voxels in a 10x12x9 grid", 400, 1080, 0.001, true, false},
        {"an empty image", 0, 1000, 0.001, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(looks_skull_stripped(c.nonzero, c.total, c.voxel_ml), c.stripped) << c.what;
        EXPECT_EQ(holds_only_a_brain(c.nonzero, c.total, c.voxel_ml), c.brain) << c.what;
    }
}

// Scores are stored class by class, so class c at voxel v sits at c * 6 + v, with 6 = 1 x 2 x 3
// voxels. Classes other than the two named stay at 0.
ClassScores scores_where(int64_t nc, int winner, int runner_up) {
    ClassScores s;
    s.nc = nc, s.nz = 1, s.ny = 2, s.nx = 3;
    s.data.assign(static_cast<size_t>(nc * 6), 0.0f);
    for (int64_t v = 0; v < 6; ++v) {
        s.data[static_cast<size_t>(winner * 6 + v)] = 5.0f;
        s.data[static_cast<size_t>(runner_up * 6 + v)] = 3.0f;
    }
    return s;
}

// The comparison is strict, so a tie goes to the lowest class.
int argmax_at(const ClassScores& s, int64_t voxel) {
    int best = 0;
    for (int c = 1; c < s.nc; ++c)
        if (s.data[static_cast<size_t>(c * 6 + voxel)] > s.data[static_cast<size_t>(best * 6 + voxel)]) best = c;
    return best;
}

TEST(RuleOutBoneAndSoftTissue, TheBestBrainClassWinsWhereTheyWon) {
    // Soft tissue (14) over CSF (3), bone (13) over grey matter (1), and the
    // other bone and soft-tissue classes (15, 16): each gives way.
    const int cases[][2] = {{14, 3}, {13, 1}, {15, 2}, {16, 0}};
    for (const auto& c : cases) {
        ClassScores s = scores_where(18, c[0], c[1]);
        EXPECT_TRUE(rule_out_bone_and_soft_tissue(s));
        for (int64_t v = 0; v < 6; ++v) EXPECT_EQ(argmax_at(s, v), c[1]) << "class " << c[0];
    }
    // With grey matter second to white matter there is nothing to give way, so these classes must
    // keep their exact scores.
    ClassScores kept = scores_where(18, 2, 1);
    const std::vector<float> before = kept.data;
    rule_out_bone_and_soft_tissue(kept);
    for (int c : {0, 1, 2, 3, 5, 17})
        EXPECT_TRUE(std::equal(before.begin() + c * 6, before.begin() + c * 6 + 6, kept.data.begin() + c * 6));
}

// With six classes, index 4 wins and must stay the winner: the call returns false and leaves every
// score as it was.
TEST(RuleOutBoneAndSoftTissue, OtherClassCountsHaveNoSuchClasses) {
    ClassScores s = scores_where(6, 4, 3);
    const std::vector<float> before = s.data;
    EXPECT_FALSE(rule_out_bone_and_soft_tissue(s));
    EXPECT_EQ(s.data, before);
}

}  // namespace
}  // namespace korv
