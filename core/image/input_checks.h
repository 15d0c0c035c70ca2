// Checks that an image is what the tissue networks were made for: a T1-like
// brain covered whole, on voxels not far from cubes. Each finding is a
// short code and a sentence with what was measured; the caller warns or
// flags. Pure functions; nothing here stops a segmentation.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/image/brain_depth.h"

namespace korv {

// A brain is about 140 x 170 x 120 mm (left-right, front-back, up-down);
// a non-zero box below 100 mm along two or more axes cannot hold one.
constexpr double kFieldOfViewMinMm = 100.0;
constexpr int kFieldOfViewShortAxes = 2;
// Beyond these, the networks see voxels far from the cubes they learnt on.
constexpr double kAnisotropyMaxRatio = 3.0;
constexpr double kSliceMaxMm = 4.0;

struct InputConcern {
    std::string code;  // "small_fov", "anisotropic", "not_t1_contrast"
    std::string note;  // one sentence with the measured values
};

// `box_mm_xyz`: extent of the non-zero voxels along x, y, z in mm;
// `spacing_xyz`: voxel edges in mm. Example: a box of 66 x 82 x 50 mm
// gives "small_fov"; 1 x 1 x 5 mm voxels give "anisotropic" (5 mm slices,
// 5 times the smallest edge).
std::vector<InputConcern> geometry_concerns(const std::array<double, 3>& box_mm_xyz,
                                            const std::array<double, 3>& spacing_xyz);

// Mean input intensity inside the labels of each tissue; a tissue without
// voxels is given as NaN and leaves the check undecided (no concern). On a
// T1 white matter is brightest, then grey matter, then CSF; any other
// order ("not_t1_contrast") means a FLAIR, T2 or PD image, or labels that
// do not follow the anatomy. A network trained on T1 images may still name
// the brightest tissue of a FLAIR white matter, so `depth` (when measured)
// checks the same without the labels' names: the brightest quarter of the
// brain must lie deep, as white matter does (brain_depth.h). One concern at
// most.
std::vector<InputConcern> contrast_concerns(double wm_mean, double gm_mean, double csf_mean,
                                            const DepthContrast& depth = {});

}  // namespace korv
