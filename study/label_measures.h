// What the QC flags of one segmentation are computed from, measured on the
// labels together with the input they came from (both on the canonical
// grid). Pure functions of the voxels; the thresholds live with the flags
// (study_table.h).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "study/tissue_legend.h"
#include "core/image/brain_depth.h"
#include "core/image/orient.h"

namespace korv {

struct LabelMeasures {
    // Grey or white matter or CSF on the outermost voxel layer of the grid.
    double border_ml = 0.0;
    // The input looks skull-stripped: a large background of exact zeros
    // around a non-zero region of a brain's size.
    bool skull_stripped = false;
    double nonzero_ml = 0.0;
    // Bone or soft tissue labelled inside the input's non-zero region.
    double nonbrain_inside_ml = 0.0;
    // Extent of the non-zero voxels along x, y, z, and the voxel edges, mm.
    std::array<double, 3> nonzero_box_mm{};
    std::array<double, 3> spacing_mm{};
    // Mean input intensity inside each tissue's labels; NaN without any.
    double wm_mean = NAN, gm_mean = NAN, csf_mean = NAN;
    // Median input intensity deep in the brain and in its outer layer.
    DepthContrast depth;
};

// An input is taken as skull-stripped by core/segment/stripped_input.h's rule.

// `input` and `labels` share one grid (z slowest) with voxel edges
// `spacing_xyz` in mm; `voxel_ml` is the volume of one of its voxels.
// Labels beyond the legend count as nothing.
LabelMeasures measure_labels(const Volume& input, const std::vector<uint8_t>& labels,
                             const std::array<float, 3>& spacing_xyz, double voxel_ml,
                             const std::vector<ClassInfo>& legend);

}  // namespace korv
