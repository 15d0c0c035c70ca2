#include "core/memory/memory_plan.h"

#include <algorithm>
#include <numeric>

#include "core/inference/sliding.h"

namespace korv {
namespace {

constexpr int64_t kFloat = 4;

int64_t voxels(const std::array<int64_t, 3>& e) { return e[0] * e[1] * e[2]; }

// The models' joint constraints: an axis any model fixes is fixed, and a
// free extent must suit every model's multiple.
struct Constraints {
    std::array<int64_t, 3> declared{-1, -1, -1};
    int64_t multiple = 1;
};

Constraints joint(const std::vector<ModelMemory>& models) {
    Constraints c;
    for (const ModelMemory& m : models) {
        for (int a = 0; a < 3; ++a)
            if (m.declared[a] != -1) c.declared[a] = m.declared[a];
        c.multiple = std::min<int64_t>(std::lcm(c.multiple, std::max<int64_t>(m.multiple, 1)), 1024);
    }
    return c;
}

}  // namespace

int64_t predict_growth_bytes(const CallGrids& g, const std::vector<ModelMemory>& models,
                             const std::array<int64_t, 3>& tile) {
    const int64_t nc = g.classes;
    const int64_t accumulated = g.accumulated_classes >= 0 ? std::min(g.accumulated_classes, nc) : nc;
    const int64_t C = voxels(g.crop), R = voxels(g.resampled), T = voxels(tile);
    Extents w{};
    for (int a = 0; a < 3; ++a) w[a] = std::max(g.resampled[a], tile[a]);
    const int64_t W = voxels(w);
    const bool padded = W != R;
    int64_t model = 0, first_use = 0;
    for (const ModelMemory& m : models) {
        model = std::max(model, m.at_tile(T));
        first_use = std::max(first_use, m.first_use_bytes);
    }
    // Resampling: the crop and the resampled image.
    const int64_t resampling = R * kFloat;
    // Inference (the crop is gone): image, padded copy, accumulator (of the
    // channels some member varies), weights, tile input, output and map,
    // and the model.
    const int64_t inference =
        (R + (padded ? W : 0) + accumulated * W + W + (nc + 2) * T) * kFloat + model + first_use - C * kFloat;
    // The intensity refinement, after the models: image, its copy while a
    // bias field is fitted, scores and, per voxel of the grid at most, an
    // index (two floats' worth), the classes' share and the prior of each
    // refined class. While a bias field is fitted, the posteriors of the
    // last round that corrected the image live beside the next round's:
    // two such sets.
    const int64_t per_voxel_sets = g.bias_field ? 2 : 1;
    const int64_t refinement =
        g.refined_classes > 0
            ? (2 * R + nc * W + per_voxel_sets * (3 + g.refined_classes) * R) * kFloat - C * kFloat
            : 0;
    // Back onto the crop box: the accumulator, one plane, its resampled
    // plane and, when the box is larger than the grid, a new score buffer.
    const int64_t back = (nc * W + R + C + (C > R ? nc * C : 0)) * kFloat - C * kFloat;
    // Outputs over the output grid, beside the scores.
    const int64_t out_voxels = voxels(g.output);
    const int64_t outputs =
        nc * std::max(W, C) * kFloat + (g.tpm ? g.out_classes * out_voxels * kFloat : out_voxels + C) - C * kFloat;
    // The bias-corrected image: the input's copy on D throughout, the whole
    // field on R from the first correction, brought onto C at the end, and
    // the corrected image in the caller's layout beside the copy. The copy
    // is made before the plan in a call, but not in an estimate; counted
    // here, a call is planned with the room of one image to spare.
    const int64_t D = voxels(g.image);
    const int64_t kept = g.bias_corrected ? D * kFloat : 0;
    const int64_t field = g.bias_corrected ? (R + C) * kFloat : 0;
    const int64_t corrected = g.bias_corrected ? D * kFloat : 0;
    return kept + std::max({resampling, inference + field, refinement + field, back + field, outputs + corrected,
                            int64_t{0}});
}

TilePlan plan_tile(int64_t resident_bytes, const CallGrids& grids, const std::vector<ModelMemory>& models,
                   const std::array<int64_t, 3>& patch, int64_t budget_bytes) {
    const Constraints c = joint(models);
    std::array<int64_t, 3> tile = fit_tile(grids.resampled, patch, c.declared, c.multiple);
    for (;;) {
        TilePlan plan;
        plan.tile = tile;
        plan.predicted_bytes = resident_bytes + predict_growth_bytes(grids, models, tile);
        plan.fits = budget_bytes <= 0 || plan.predicted_bytes <= budget_bytes;
        if (plan.fits) return plan;
        // The longest free axis that can still lose a multiple.
        int longest = -1;
        for (int a = 0; a < 3; ++a) {
            if (c.declared[a] != -1 || tile[a] <= c.multiple) continue;
            if (longest < 0 || tile[a] > tile[longest]) longest = a;
        }
        if (longest < 0) return plan;
        tile[longest] = std::max((tile[longest] - 1) / c.multiple * c.multiple, c.multiple);
    }
}

}  // namespace korv
