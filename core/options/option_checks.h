// Checks that refuse options and geometry which would make the stages
// allocate out of proportion to the image, crash, or answer with a silent
// all-background result. Each throws InputError with a message that names
// the option or the value and says what would work.
#pragma once

#include "core/options/options.h"
#include "core/image/orient.h"

namespace korv {

// Largest tile accepted: per axis, and in voxels per tile (512^3 x 2). The
// default tile is 256 x 256 x 192.
constexpr int64_t kMaxPatchExtent = 1024;
constexpr int64_t kMaxPatchVoxels = int64_t(1) << 28;
// Largest inference grid: 1024^3 voxels, a field of view of 768 mm at the
// default spacing of 0.75 mm.
constexpr int64_t kMaxGridVoxels = int64_t(1) << 30;
// Labels are unsigned 8-bit.
constexpr int64_t kMaxClasses = 256;

// Patch within bounds (topic "patch"), spacing finite and positive
// ("spacing"), classes in 1..256 ("opts"), tpm_t finite and positive
// ("tpm_t").
void check_stage_options(const Opts& opts);

// A voxel-to-world affine (row-major 4x4) that places voxels in space:
// finite, last row [0 0 0 1] (a transposed matrix is named as such), and a
// 3x3 part that is not singular. Topic "affine".
void check_affine(const Affine& affine);

// The inference grid of an image of canonical extents D and canonical
// affine R at `spacing`: neither empty nor beyond kMaxGridVoxels. Topic
// "spacing"; checked before anything of that size is allocated.
void check_resampled_grid(const Extents& D, const Affine& R, float spacing);

}  // namespace korv
