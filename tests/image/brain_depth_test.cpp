// The brain depth behind the contrast check against shortest paths on the
// voxel grid (Dijkstra over the six axis neighbours, each step the voxel
// edge along it, the image's border one step beyond the outermost voxels):
// the city-block distance to the brain's surface, on every team size.
#include "core/image/brain_depth.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace korv {
namespace {

struct Brain {
    int64_t nz, ny, nx;
    std::vector<uint8_t> mask;
    std::vector<float> image;
};

// An ellipsoid with holes, cut by the image's border on one side.
Brain holed_ellipsoid(int64_t nz, int64_t ny, int64_t nx) {
    Brain b{nz, ny, nx, std::vector<uint8_t>(static_cast<size_t>(nz * ny * nx)),
            std::vector<float>(static_cast<size_t>(nz * ny * nx))};
    std::mt19937 rng(5);
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x) {
                const double dz = (z - 0.45 * nz) / (0.5 * nz), dy = (y - 0.5 * ny) / (0.45 * ny),
                             dx = (x - 0.5 * nx) / (0.45 * nx);
                const size_t i = static_cast<size_t>((z * ny + y) * nx + x);
                b.mask[i] = dz * dz + dy * dy + dx * dx < 1.0 && rng() % 5000 != 0;
                b.image[i] = static_cast<float>(rng() % 1000);
            }
    return b;
}

// Mean depth of the brain voxels, in double, from the shortest paths.
double mean_depth_by_paths(const Brain& b, const std::array<double, 3>& edge_xyz) {
    const int64_t n = b.nz * b.ny * b.nx;
    std::vector<double> d(static_cast<size_t>(n), INFINITY);
    using Item = std::pair<double, int64_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    const int64_t extent[3] = {b.nx, b.ny, b.nz}, stride[3] = {1, b.nx, b.nx * b.ny};
    for (int64_t i = 0; i < n; ++i) {
        if (!b.mask[i]) {
            d[i] = 0.0;
        } else {
            // A voxel on the border is one edge from the background beyond it.
            const int64_t at[3] = {i % b.nx, i / b.nx % b.ny, i / (b.nx * b.ny)};
            for (int a = 0; a < 3; ++a)
                if (at[a] == 0 || at[a] == extent[a] - 1) d[i] = std::min(d[i], edge_xyz[a]);
        }
        if (std::isfinite(d[i])) queue.push({d[i], i});
    }
    while (!queue.empty()) {
        const auto [di, i] = queue.top();
        queue.pop();
        if (di > d[i]) continue;
        const int64_t at[3] = {i % b.nx, i / b.nx % b.ny, i / (b.nx * b.ny)};
        for (int a = 0; a < 3; ++a)
            for (int s : {-1, 1}) {
                if (at[a] + s < 0 || at[a] + s >= extent[a]) continue;
                const int64_t j = i + s * stride[a];
                if (di + edge_xyz[a] < d[j]) queue.push({d[j] = di + edge_xyz[a], j});
            }
    }
    double sum = 0.0;
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i)
        if (b.mask[i]) {
            sum += d[i];
            ++count;
        }
    return sum / static_cast<double>(count);
}

TEST(BrainDepth, CityBlockDistanceToTheSurfaceOnEveryTeam) {
    const Brain b = holed_ellipsoid(36, 40, 34);
    struct Row {
        const char* what;
        std::array<double, 3> edge_xyz;
    };
    const Row rows[] = {
        {"2 mm voxels", {2.0, 2.0, 2.0}},
        // Edges of no binary fraction: sums of them round, in any order.
        {"anisotropic 1.6 x 1.3 x 2.2 mm", {1.6, 1.3, 2.2}},
    };
    const int saved = omp_get_max_threads();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        omp_set_num_threads(1);
        const DepthContrast one = depth_contrast(b.image.data(), b.mask, b.nz, b.ny, b.nx, row.edge_xyz);
        ASSERT_TRUE(one.decided());
        EXPECT_NEAR(one.mean_depth_mm, mean_depth_by_paths(b, row.edge_xyz), 1e-4);
        for (int threads : {2, 5}) {
            omp_set_num_threads(threads);
            const DepthContrast many = depth_contrast(b.image.data(), b.mask, b.nz, b.ny, b.nx, row.edge_xyz);
            EXPECT_EQ(many.mean_depth_mm, one.mean_depth_mm) << threads;
            EXPECT_EQ(many.bright_mean_depth_mm, one.bright_mean_depth_mm) << threads;
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace
}  // namespace korv
