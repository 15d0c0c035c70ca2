// Smooth fields over a grid of voxels, held as sums over cells of about
// kCellMm: summed per cell, smoothed there, read back at a voxel by
// trilinear interpolation between cell centres. A field of a few
// millimetres' scale needs nothing finer, and the cell sums take little
// memory beside the voxels they summarise.
//
// The spread of the whole road, from a voxel's value to the field read
// back, is sigma_mm: the cell sum and the interpolation each add their own
// spread (a box and a tent of one cell), which the smoothing leaves out.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image/orient.h"

namespace korv {

// Edge of a cell, about: a voxel of `spacing_mm` takes a cell of
// round(kCellMm / spacing_mm) voxels a side, at least one.
constexpr double kCellMm = 4.0;

// The Gaussian kernel ends at this many standard deviations: beyond it
// lies 0.27 % of the mass, and the kernel is scaled to sum to 1 as cut.
constexpr double kKernelRadiusSigmas = 3.0;

// Variances, in cells squared, that the road adds beside the smoothing: a
// cell sum moves a voxel anywhere within its cell (a box one cell wide,
// variance 1/12), trilinear interpolation between centres one cell apart
// spreads a cell over a tent one cell either side (variance 1/6).
constexpr double kCellBoxVariance = 1.0 / 12;
constexpr double kInterpolationTentVariance = 1.0 / 6;

// Gaussian smoothing of a (nz, ny, nx) grid along every axis with
// standard deviation `sigma` grid steps, zero beyond its edges (near an
// edge the result loses what the kernel puts outside). sigma <= 0 leaves
// the grid as it is.
void smooth_grid(double* grid, const Extents& n, double sigma);

// The trilinear weights of one voxel among the cell centres, shared by
// every field read there: they sum to 1.
struct CellWeights {
    int64_t cell[8] = {};
    double weight[8] = {};
    double apply(const double* g) const {
        double v = 0.0;
        for (int j = 0; j < 8; ++j) v += weight[j] * g[cell[j]];
        return v;
    }
};

class CellGrid {
public:
    // A grid of cells over `voxels` (z, y, x) of `spacing_mm`, smoothing to
    // an overall spread of `sigma_mm` (no smoothing when the cells alone
    // spread that far).
    CellGrid(const Extents& voxels, float spacing_mm, float sigma_mm);

    // Cells (z, y, x), the last along an axis possibly holding fewer voxels.
    const Extents& cells() const { return cells_; }
    int64_t size() const { return cells_[0] * cells_[1] * cells_[2]; }
    // Voxels a side of a cell.
    int64_t cell() const { return cell_; }
    // Standard deviation of the smoothing, in cells.
    double sigma_cells() const { return sigma_cells_; }
    int64_t slabs() const { return cells_[0]; }
    // The cell of voxel (y, x) in slab cz of cells.
    int64_t cell_of(int64_t cz, int64_t y, int64_t x) const {
        return (cz * cells_[1] + y / cell_) * cells_[2] + x / cell_;
    }
    // Smooths the grid of cells that starts at `grid` (size() values).
    void smooth(double* grid) const { smooth_grid(grid, cells_, sigma_cells_); }

    // The trilinear weights of voxel (z, y, x) among the cell centres; a
    // voxel beyond the outermost centres takes the outermost value.
    CellWeights weights(int64_t z, int64_t y, int64_t x) const {
        const AxisLerp &a = lz_[z], &b = ly_[y], &c = lx_[x];
        CellWeights w;
        int j = 0;
        for (int dz = 0; dz < 2; ++dz)
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx, ++j) {
                    w.cell[j] = ((dz ? a.i1 : a.i0) * cells_[1] + (dy ? b.i1 : b.i0)) * cells_[2] + (dx ? c.i1 : c.i0);
                    w.weight[j] = (dz ? a.f : 1.0 - a.f) * (dy ? b.f : 1.0 - b.f) * (dx ? c.f : 1.0 - c.f);
                }
        return w;
    }

private:
    // Trilinear position of a voxel among the cell centres along one axis.
    struct AxisLerp {
        int64_t i0, i1;
        double f;
    };
    static std::vector<AxisLerp> axis_lerp(int64_t n, int64_t cell, int64_t cells);

    Extents cells_{};
    int64_t cell_ = 1;
    double sigma_cells_ = 0.0;
    std::vector<AxisLerp> lz_, ly_, lx_;
};

}  // namespace korv
