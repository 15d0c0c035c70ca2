// Where the brightest tissue of a brain lies: a check of the contrast that
// does not trust the labels' tissue names. On a T1 the brightest tissue is
// white matter, the brain's core; on a FLAIR, T2 or PD image it is grey
// matter or CSF, the cortical ribbon and the fluid over it (and the
// ventricles), whatever a network trained on T1 calls the tissues (it tends
// to name the brightest tissue white matter). Only the order of the
// intensities counts, so scaling, an offset or the z-score change nothing.
//
// Measured on four T1s of Debian's mricron templates (Colin27 whole head,
// stripped at 1 and 0.5 mm, a macaque template): the brightest quarter lies
// 1.32 to 1.58 times as deep as the brain on average (brains labelled from
// the T1's intensities), 1.29 to 1.42 with the brains the shipped networks
// labelled; the same images remapped into T2-, FLAIR- and PD-like contrasts
// gave 0.52 to 1.06, and 0.72 to 0.97 through the networks (the median of
// deep against rim voxels, checked before, passed such FLAIRs at 1.13 and
// 1.54). The bound sits midway between 1.06 and 1.29.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace korv {

constexpr double kBrightestShare = 0.25;      // the brightest quarter of the brain's voxels
constexpr double kBrightDepthMinRatio = 1.18;  // a T1's lies deeper than that, times the mean
constexpr double kBrainDeepMm = 15.0;         // deeper than any cortex of an adult brain
constexpr int64_t kDepthMinVoxels = 500;      // voxels that deep for a brain to judge

struct DepthContrast {
    double bright_mean_depth_mm = NAN;  // mean depth of the brightest quarter
    double mean_depth_mm = NAN;         // mean depth of the whole brain
    double ratio() const { return bright_mean_depth_mm / mean_depth_mm; }
    bool decided() const { return !std::isnan(bright_mean_depth_mm) && mean_depth_mm > 0.0; }
};

// `brain` marks the brain (grey and white matter and CSF labels) on the
// grid of `image` (z slowest), voxel edges `spacing_xyz` in mm. Depth is
// the distance to the nearest voxel outside the brain (the grid's outside
// counts as outside) along the axes, in mm. A brain with fewer than
// kDepthMinVoxels voxels deeper than kBrainDeepMm (a small field of view,
// a slab) is not judged: NaN.
DepthContrast depth_contrast(const float* image, const std::vector<uint8_t>& brain, int64_t nz, int64_t ny,
                             int64_t nx, const std::array<double, 3>& spacing_xyz);

}  // namespace korv
