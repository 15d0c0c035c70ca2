// How bright the deep brain is against its outer layer: a check of the
// contrast that does not trust the labels' tissue names. Deep inside a
// brain lies mostly white matter; its outer few millimetres are cortex and
// the CSF over it. On a T1 the deep brain is the brighter; on a FLAIR, T2
// or PD image it is not, whatever a network trained on T1 calls the
// tissues (it tends to name the brightest tissue white matter).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace korv {

constexpr double kBrainRimMm = 3.0;    // the outer layer: cortex and the CSF over it
constexpr double kBrainDeepMm = 15.0;  // deeper than any cortex of an adult brain
constexpr int64_t kDepthMinVoxels = 500;

struct DepthContrast {
    double rim_median = NAN;   // intensity within kBrainRimMm of the brain's surface
    double deep_median = NAN;  // intensity deeper than kBrainDeepMm
};

// `brain` marks the brain (grey and white matter and CSF labels) on the
// grid of `image` (z slowest), voxel edges `spacing_xyz` in mm. Depth is
// the distance to the nearest voxel outside the brain (the grid's outside
// counts as outside) along the axes, in mm. A part with fewer than
// kDepthMinVoxels voxels (a small field of view, say) gives NaN.
DepthContrast depth_contrast(const float* image, const std::vector<uint8_t>& brain, int64_t nz, int64_t ny,
                             int64_t nx, const std::array<double, 3>& spacing_xyz);

}  // namespace korv
