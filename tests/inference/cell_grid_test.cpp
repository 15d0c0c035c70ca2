// The cell grid that carries the refinement's smooth fields: its Gaussian
// spreads a point by the standard deviation asked for, its trilinear
// weights are a partition of unity that reproduces a linear field, and the
// whole road (cell sums, smoothing, interpolation) spreads a voxel by the
// sigma_mm the grid was made with.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/inference/cell_grid.h"

namespace {

// Mass, mean and variance along each axis of a (nz, ny, nx) grid.
struct Moments {
    double mass = 0.0;
    double mean[3] = {};
    double variance[3] = {};
};

Moments moments_of(const std::vector<double>& g, const korv::Extents& n) {
    Moments m;
    double first[3] = {}, second[3] = {};
    for (int64_t z = 0; z < n[0]; ++z)
        for (int64_t y = 0; y < n[1]; ++y)
            for (int64_t x = 0; x < n[2]; ++x) {
                const double v = g[static_cast<size_t>((z * n[1] + y) * n[2] + x)];
                const double at[3] = {static_cast<double>(z), static_cast<double>(y), static_cast<double>(x)};
                m.mass += v;
                for (int a = 0; a < 3; ++a) {
                    first[a] += v * at[a];
                    second[a] += v * at[a] * at[a];
                }
            }
    for (int a = 0; a < 3; ++a) {
        m.mean[a] = first[a] / m.mass;
        m.variance[a] = second[a] / m.mass - m.mean[a] * m.mean[a];
    }
    return m;
}

// The share of a Gaussian's variance that is left when it is cut at R
// standard deviations either side: 1 - 2 R phi(R) / (2 Phi(R) - 1).
double cut_variance_share(double r) {
    const double pi = std::acos(-1.0);
    const double phi = std::exp(-0.5 * r * r) / std::sqrt(2.0 * pi);
    return 1.0 - 2.0 * r * phi / std::erf(r / std::sqrt(2.0));
}

// The kernel ends at the first whole grid step at or beyond 3 sigma; as a
// sampled kernel, its last samples stand for the half step beyond them.
double kernel_cut(double sigma) { return (std::ceil(3.0 * sigma) + 0.5) / sigma; }

TEST(CellGridSmoothing, ADeltaSpreadsToVarianceSigmaSquaredOnEveryAxis) {
    for (const double sigma : {0.8, 1.5, 2.5, 4.0}) {
        const korv::Extents n{41, 45, 43};
        std::vector<double> g(static_cast<size_t>(n[0] * n[1] * n[2]), 0.0);
        const int64_t at[3] = {20, 22, 21};
        g[static_cast<size_t>((at[0] * n[1] + at[1]) * n[2] + at[2])] = 1.0;
        korv::smooth_grid(g.data(), n, sigma);
        const Moments m = moments_of(g, n);
        EXPECT_NEAR(m.mass, 1.0, 1e-12) << sigma;
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(m.mean[a], static_cast<double>(at[a]), 1e-9) << sigma;
            // A sampled Gaussian's variance is sigma^2 within 1e-4 for
            // sigma >= 0.8; the cut at the kernel's edge takes its share
            // (1 to 2 %), and a kernel of the wrong width misses by more.
            EXPECT_NEAR(m.variance[a], cut_variance_share(kernel_cut(sigma)) * sigma * sigma, 2e-3 * sigma * sigma)
                << sigma << " axis " << a;
        }
    }
    // No smoothing asked for: the grid stays as it is.
    std::vector<double> g{0.0, 3.0, 0.0, 1.0};
    korv::smooth_grid(g.data(), {1, 2, 2}, 0.0);
    EXPECT_EQ(g, (std::vector<double>{0.0, 3.0, 0.0, 1.0}));
}

// Grids whose last cell along an axis is partial, on two spacings.
struct GridCase {
    korv::Extents voxels;
    float spacing_mm;
};
const GridCase kGrids[] = {{{13, 10, 9}, 1.0f}, {{7, 11, 16}, 1.5f}, {{5, 6, 4}, 0.7f}};

// Position of the centre of cell c along an axis, in voxels.
double centre(int64_t c, int64_t cell) { return (static_cast<double>(c) + 0.5) * static_cast<double>(cell) - 0.5; }

TEST(CellGridWeights, SumToOneAndReproduceALinearFieldBetweenTheCentres) {
    for (const GridCase& gc : kGrids) {
        const korv::CellGrid grid(gc.voxels, gc.spacing_mm, 8.0f);
        const korv::Extents& cells = grid.cells();
        const int64_t cell = grid.cell();
        // f = 2 + 0.5 z - 1.25 y + 3 x at the cell centres.
        auto linear = [](double z, double y, double x) { return 2.0 + 0.5 * z - 1.25 * y + 3.0 * x; };
        std::vector<double> field(static_cast<size_t>(grid.size()));
        for (int64_t cz = 0; cz < cells[0]; ++cz)
            for (int64_t cy = 0; cy < cells[1]; ++cy)
                for (int64_t cx = 0; cx < cells[2]; ++cx)
                    field[static_cast<size_t>((cz * cells[1] + cy) * cells[2] + cx)] =
                        linear(centre(cz, cell), centre(cy, cell), centre(cx, cell));
        // Beyond the outermost centres the field holds the outermost value.
        auto clamp = [&](int64_t v, int a) {
            return std::min(std::max(static_cast<double>(v), centre(0, cell)), centre(cells[a] - 1, cell));
        };
        for (int64_t z = 0; z < gc.voxels[0]; ++z)
            for (int64_t y = 0; y < gc.voxels[1]; ++y)
                for (int64_t x = 0; x < gc.voxels[2]; ++x) {
                    const korv::CellWeights w = grid.weights(z, y, x);
                    double total = 0.0;
                    for (double weight : w.weight) {
                        EXPECT_GE(weight, 0.0);
                        total += weight;
                    }
                    EXPECT_NEAR(total, 1.0, 1e-12);
                    EXPECT_NEAR(w.apply(field.data()), linear(clamp(z, 0), clamp(y, 1), clamp(x, 2)), 1e-9)
                        << "voxel " << z << "," << y << "," << x << " spacing " << gc.spacing_mm;
                }
    }
}

// A voxel's value summed into its cell, smoothed and read back spreads over
// the voxels around it by sigma_mm on average over where in its cell the
// voxel lies: the smoothing gives what the box of the cell and the tent of
// the interpolation leave.
TEST(CellGridWeights, TheWholeRoadSpreadsAVoxelBySigma) {
    const float spacing = 1.0f, sigma_mm = 8.0f;
    const korv::Extents voxels{4, 4, 96};
    const korv::CellGrid grid(voxels, spacing, sigma_mm);
    const int64_t cell = grid.cell();
    ASSERT_EQ(cell, 4);
    double variance = 0.0;
    for (int64_t x0 = 40; x0 < 40 + cell; ++x0) {  // every place in one cell
        std::vector<double> cells(static_cast<size_t>(grid.size()), 0.0);
        cells[static_cast<size_t>(grid.cell_of(0, 0, x0))] = 1.0;
        grid.smooth(cells.data());
        double mass = 0.0, second = 0.0;
        for (int64_t x = 0; x < voxels[2]; ++x) {
            const double v = grid.weights(0, 0, x).apply(cells.data());
            mass += v;
            second += v * static_cast<double>((x - x0) * (x - x0));
        }
        variance += second / mass / static_cast<double>(cell);
    }
    // Of 64 mm^2 the box of a 4 mm cell takes 16/12 and the tent 16/6,
    // leaving 60 for the smoothing, of which the cut kernel holds back its
    // share. The voxels of a cell and the centres lie at whole and half
    // steps, which moves the sum by well under 0.5 %.
    const double sigma2 = static_cast<double>(sigma_mm) * sigma_mm;
    const double smoothing = sigma2 - 16.0 / 12 - 16.0 / 6;
    const double smoothing_cells = std::sqrt(smoothing) / 4.0;
    const double expected = sigma2 - (1.0 - cut_variance_share(kernel_cut(smoothing_cells))) * smoothing;
    // A grid that did not leave out the box and the tent would spread
    // 4 mm^2 wider.
    EXPECT_NEAR(variance, expected, 0.005 * sigma2);
}

}  // namespace
