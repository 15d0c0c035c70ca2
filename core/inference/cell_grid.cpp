/*
 * Reduces a voxel grid to coarse cells and smooths sums held on them. The constructor fixes the
 * cell size, the smoothing still owed after the cells' own spread, and one interpolation table per
 * axis, which weights() later combines into eight corners. Callers add voxels into their own cell
 * array, smooth it in place, then read it back through those weights.
 */
#include "core/inference/cell_grid.h"

#include <algorithm>
#include <cmath>

namespace korv {
namespace {

// Grids of at most this many lines along an axis are smoothed on one
// thread: a team costs more than their sums.
constexpr int64_t kSerialLines = 256;

}  // namespace

void smooth_grid(double* grid, const Extents& n, double sigma) {
    if (sigma <= 0.0) return;
    const int radius = static_cast<int>(std::ceil(kKernelRadiusSigmas * sigma));
    std::vector<double> kernel(static_cast<size_t>(2 * radius + 1));
    double total = 0.0;
    // Index d + radius shifts offsets -radius..radius to 0..2 * radius; sigma 1.2 gives radius 4
    // and 9 taps.
    for (int d = -radius; d <= radius; ++d) total += kernel[d + radius] = std::exp(-0.5 * d * d / (sigma * sigma));
    for (double& k : kernel) k /= total;
    const int64_t stride[3] = {n[1] * n[2], n[2], 1};
    // The lines of one axis are independent: each thread takes whole lines,
    // each line summed as on one thread.
    const int64_t lines_of_work = std::max({n[0] * n[1], n[1] * n[2], n[0] * n[2]});
    for (int axis = 0; axis < 3; ++axis) {
        const int64_t len = n[axis];
        const int64_t a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
        const int64_t lines = n[a1] * n[a2];
#pragma omp parallel if (lines_of_work > kSerialLines)
        {
            std::vector<double> line(static_cast<size_t>(len));
#pragma omp for schedule(static)
            for (int64_t l = 0; l < lines; ++l) {
                // l counts lines over the two other axes, a2 running fastest.
                double* const base = grid + (l / n[a2]) * stride[a1] + (l % n[a2]) * stride[a2];
                // The copy keeps the unsmoothed values, since the sums below overwrite the grid in
                // place.
                for (int64_t t = 0; t < len; ++t) line[t] = base[t * stride[axis]];
                for (int64_t t = 0; t < len; ++t) {
                    double sum = 0.0;
                    const int64_t lo = std::max<int64_t>(0, t - radius), hi = std::min<int64_t>(len - 1, t + radius);
                    for (int64_t u = lo; u <= hi; ++u) sum += kernel[u - t + radius] * line[u];
                    base[t * stride[axis]] = sum;
                }
            }
        }
    }
}

std::vector<CellGrid::AxisLerp> CellGrid::axis_lerp(int64_t n, int64_t cell, int64_t cells) {
    std::vector<AxisLerp> out(static_cast<size_t>(n));
    for (int64_t v = 0; v < n; ++v) {
        // Voxel centre in cell units: with cells of 4, voxel 5 gives 5.5 / 4 - 0.5 = 0.875, and
        // voxel 0 gives -0.375, clamped to 0.
        const double u = std::clamp((static_cast<double>(v) + 0.5) / static_cast<double>(cell) - 0.5, 0.0,
                                    static_cast<double>(cells - 1));
        const int64_t i0 = static_cast<int64_t>(u);
        // At the last centre both indices coincide and the fraction is 0, so no read passes the
        // grid.
        out[v] = {i0, std::min(i0 + 1, cells - 1), u - static_cast<double>(i0)};
    }
    return out;
}

CellGrid::CellGrid(const Extents& voxels, float spacing_mm, float sigma_mm) {
    cell_ = std::max<int64_t>(1, std::lround(kCellMm / spacing_mm));
    // Rounds up: 10 voxels in cells of 4 make 3 cells.
    for (int k = 0; k < 3; ++k) cells_[k] = (voxels[k] + cell_ - 1) / cell_;
    const double cell_mm = static_cast<double>(cell_) * spacing_mm;
    // Variances add, so the cells' share is subtracted: 4 mm cells take 16 * (1/12 + 1/6) = 4 mm²,
    // leaving 21 of 25 for a sigma_mm of 5.
    const double sigma2 = static_cast<double>(sigma_mm) * sigma_mm -
                          cell_mm * cell_mm * (kCellBoxVariance + kInterpolationTentVariance);
    sigma_cells_ = sigma2 > 0.0 ? std::sqrt(sigma2) / cell_mm : 0.0;
    lz_ = axis_lerp(voxels[0], cell_, cells_[0]);
    ly_ = axis_lerp(voxels[1], cell_, cells_[1]);
    lx_ = axis_lerp(voxels[2], cell_, cells_[2]);
}

}  // namespace korv
