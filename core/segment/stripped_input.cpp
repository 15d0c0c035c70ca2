/*
 * Judges from voxel counts and volume whether an image is a masked brain, and overwrites the score
 * planes of bone and soft tissue in place.
 */
#include "core/segment/stripped_input.h"

#include <algorithm>

#include "core/base/static_split.h"
#include "core/segment/outputs.h"

namespace korv {

namespace {

// The score of a channel no model class fills: far below any learned
// score, so its class takes no probability after the softmax either.
constexpr float kNeverWins = -1.0e4f;
constexpr int8_t kSpmBone = 3, kSpmSoftTissue = 4;

}  // namespace

bool looks_skull_stripped(int64_t nonzero, int64_t total, double voxel_ml) {
    if (nonzero <= 0 || total <= 0) return false;
    // The guard above keeps the divisor from zero. Example: 1,500,000 non-zero of 8,000,000 voxels
    // at 0.001 ml give a share of 0.8125 and 1500 ml, so both limits hold.
    const double zero_share = static_cast<double>(total - nonzero) / static_cast<double>(total);
    return zero_share >= kStrippedMinZeroShare && static_cast<double>(nonzero) * voxel_ml <= kStrippedMaxMl;
}

bool holds_only_a_brain(int64_t nonzero, int64_t total, double voxel_ml) {
    return looks_skull_stripped(nonzero, total, voxel_ml) && static_cast<double>(nonzero) * voxel_ml >= kStrippedBrainMinMl;
}

bool rule_out_bone_and_soft_tissue(ClassScores& scores) {
    if (scores.nc != 18) return false;
    const size_t plane = static_cast<size_t>(scores.nz * scores.ny * scores.nx);
    for (int64_t c = 0; c < scores.nc; ++c) {
        if (KORV18_TO_SPM6[c] != kSpmBone && KORV18_TO_SPM6[c] != kSpmSoftTissue) continue;
        // Class planes lie one after another, so class c starts c * plane floats in.
        float* const first = scores.data.data() + static_cast<size_t>(c) * plane;
        parallel_blocks(static_cast<int64_t>(plane),
                        [&](int64_t begin, int64_t end) { std::fill(first + begin, first + end, kNeverWins); });
    }
    return true;
}

}  // namespace korv
