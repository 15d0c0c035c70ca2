// Resampling (cubic up, trilinear back), cropping to the non-zero box and
// z-score normalisation of canonical volumes. Shapes are {nz, ny, nx}.
//
// Both interpolators map grids edge to edge (output o sits at input
// coordinate (o + 0.5) * n_in / n_out - 0.5) and repeat the border voxel.
// They run OpenMP loops with the runtime's default team size; results are
// bit-identical for any team size. A requested extent <= 0 gives an empty
// volume with those extents; an input without voxels gives zeros. All
// functions keep no state and only read their input volume.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/image/orient.h"

namespace korv {

// Per-axis tap table of the cubic interpolator, one entry per output index.
struct CubicCoeffs {
    std::vector<int64_t> i0, i1, i2, i3;
    std::vector<float> t;
};

struct CropResult {
    Volume vol;
    int64_t z_lo = 0, z_hi = 0;
    int64_t y_lo = 0, y_hi = 0;
    int64_t x_lo = 0, x_hi = 0;
};

// Input coordinate of each output index along one axis, in input voxel
// units: 0 is the centre of the first input voxel.
using AxisCoords = std::vector<double>;

// The edge-to-edge mapping above: (o + 0.5) * n_in / n_out - 0.5 for every
// output index o < n_out. Example: 2 inputs, 4 outputs give -0.25, 0.25,
// 0.75, 1.25.
AxisCoords edge_aligned_coords(int64_t n_out, int64_t n_in);

Extents compute_new_shape(const Extents& shape, const std::array<float, 3>& spacing,
                          const std::array<float, 3>& target);
CubicCoeffs make_cubic_coeffs(int64_t n_out, int64_t n_in);
Volume resample_trilinear(const Volume& vol, int64_t nz, int64_t ny, int64_t nx);
// Trilinear samples of vol at arbitrary coordinates: output voxel (z, y, x)
// is vol interpolated at (z_at[z], y_at[y], x_at[x]), the border voxel
// repeated outside the input. resample_trilinear is this function on the
// edge-aligned coordinates.
Volume resample_trilinear_at(const Volume& vol, const AxisCoords& z_at, const AxisCoords& y_at,
                             const AxisCoords& x_at);
// resample_trilinear_at into `dst` (z_at.size() * y_at.size() *
// x_at.size() floats, every one written), so that a caller resampling
// many volumes of one grid reuses its storage.
void resample_trilinear_into(const Volume& vol, const AxisCoords& z_at, const AxisCoords& y_at,
                             const AxisCoords& x_at, float* dst);
Volume resample_cubic(const Volume& vol, int64_t nz, int64_t ny, int64_t nx);

CropResult crop_to_nonzero(const Volume& vol);
// The intensities z-scored over every voxel of vol; returns the mean and
// standard deviation it used, so that the original values can be had back.
struct ZScore {
    float mean = 0.0f;
    float std_dev = 1.0f;
};
ZScore zscore_inplace(Volume& vol);

}  // namespace korv
