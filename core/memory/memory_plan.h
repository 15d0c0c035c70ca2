// The peak memory of a call, predicted before the work, and the tile that
// keeps it within the budget.
//
// What the pipeline allocates itself is known from the grids: after the
// crop, the resampled image (R voxels), the accumulator of nc planes and
// the weight sum over the working grid W (R padded to the tile), the tile
// buffers, the intensity refinement's voxel arrays beside the scores, the
// scores brought back onto the crop box and the outputs. The
// models add ModelMemory::at_tile (core/memory/model_memory.h); of an ensemble,
// one model is loaded at a time, so the largest counts. Everything is
// added to the resident size of the process when the plan is made, which
// already holds the host's arrays, the image and its crop.
//
// Worked example (the budget line of a U-Net on a 1 mm brain at 1 mm):
// crop 140 x 172 x 142, tile 128^3 (2.1 M voxels), 18 classes, model
// 60 MB + 900 B per tile voxel: the inference stage holds the image (13.7
// MB), accumulator and weights over the W = R grid (19 x 13.7 MB = 260 MB),
// tile buffers (20 x 8.4 MB = 168 MB) and the model (60 MB + 1.89 GB):
// about 2.4 GB above the resident size.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/memory/model_memory.h"
#include "core/image/orient.h"

namespace korv {

struct CallGrids {
    Extents image{};      // the canonical image, D
    Extents crop{};       // the non-zero box, C
    Extents resampled{};  // the crop at the inference spacing, R
    Extents output{};     // the grid the outputs are written on (D, or F when upsampled)
    int64_t classes = 18;
    int64_t accumulated_classes = -1;  // planes the sliding window accumulates; -1: all classes
    int64_t refined_classes = 0;       // classes the models' intensity refinement re-divides; 0: none
    bool bias_field = false;           // the refinement also fits a bias field (passes > 1)
    // The bias-corrected image is asked for: the input's copy on D, the
    // field on R and then on C, and the corrected image in the caller's
    // storage on D.
    bool bias_corrected = false;
    int64_t out_classes = 18;
    bool tpm = false;
};

// Bytes the pipeline and the models add, at their highest, above the
// resident size when the plan is made (the crop already exists).
int64_t predict_growth_bytes(const CallGrids& grids, const std::vector<ModelMemory>& models,
                             const std::array<int64_t, 3>& tile);

struct TilePlan {
    std::array<int64_t, 3> tile{};
    int64_t predicted_bytes = 0;  // whole process
    bool fits = false;
    bool models_counted = true;  // false: the pipeline's buffers alone, the models not yet measured
};

// The largest tile, from the patch (shrunk to small images as fit_tile
// does) down to the models' multiple, whose prediction fits budget_bytes:
// the longest free axis shrinks by one multiple at a time. Axes a model
// fixes keep their extent. A budget of 0 takes the first tile. When none
// fits, the smallest tile is returned with fits false.
TilePlan plan_tile(int64_t resident_bytes, const CallGrids& grids, const std::vector<ModelMemory>& models,
                   const std::array<int64_t, 3>& patch, int64_t budget_bytes);

}  // namespace korv
