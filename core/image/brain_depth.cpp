#include "core/image/brain_depth.h"

#include <algorithm>
#include <limits>

namespace korv {

DepthContrast depth_contrast(const float* image, const std::vector<uint8_t>& brain, int64_t nz, int64_t ny,
                             int64_t nx, const std::array<double, 3>& spacing_xyz) {
    const size_t n = static_cast<size_t>(nz * ny * nx);
    DepthContrast out;
    if (brain.size() != n || n == 0) return out;
    const float wx = static_cast<float>(spacing_xyz[0]), wy = static_cast<float>(spacing_xyz[1]),
                wz = static_cast<float>(spacing_xyz[2]);
    // City-block distance weighted by the voxel edges, axis by axis: along
    // x, then y, then z, each line swept up and back with nothing beyond its
    // ends (the image's border counts as background one step out). The
    // city-block distance is the sum of its axes' steps, so the three
    // sweeps give it exactly (as the two raster passes of a chamfer would;
    // with edges of whole or binary-fraction millimetres to the bit), and
    // the lines of one axis are independent: each sweep runs on every
    // thread.
    std::vector<float> depth(n);
    const int64_t sy = nx, sz = ny * nx;
#pragma omp parallel for schedule(static)
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t i = z * sz; i < (z + 1) * sz; ++i) depth[i] = brain[i] ? std::numeric_limits<float>::max() : 0.0f;
#pragma omp parallel for schedule(static)
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y) {
            float* const row = &depth[z * sz + y * sy];
            float last = 0.0f;
            for (int64_t x = 0; x < nx; ++x) last = row[x] = row[x] == 0.0f ? 0.0f : std::min(row[x], last + wx);
            last = 0.0f;
            for (int64_t x = nx - 1; x >= 0; --x) last = row[x] = row[x] == 0.0f ? 0.0f : std::min(row[x], last + wx);
        }
    // One step of a sweep across rows: row `to` from its neighbour `from`
    // one edge `w` away (null: the border).
    auto step = [nx](float* to, const float* from, float w) {
        for (int64_t x = 0; x < nx; ++x)
            if (to[x] != 0.0f) to[x] = std::min(to[x], (from ? from[x] : 0.0f) + w);
    };
#pragma omp parallel for schedule(static)
    for (int64_t z = 0; z < nz; ++z) {
        float* const plane = &depth[z * sz];
        for (int64_t y = 0; y < ny; ++y) step(plane + y * sy, y > 0 ? plane + (y - 1) * sy : nullptr, wy);
        for (int64_t y = ny - 1; y >= 0; --y) step(plane + y * sy, y < ny - 1 ? plane + (y + 1) * sy : nullptr, wy);
    }
#pragma omp parallel for schedule(static)
    for (int64_t y = 0; y < ny; ++y) {
        float* const column = &depth[y * sy];
        for (int64_t z = 0; z < nz; ++z) step(column + z * sz, z > 0 ? column + (z - 1) * sz : nullptr, wz);
        for (int64_t z = nz - 1; z >= 0; --z) step(column + z * sz, z < nz - 1 ? column + (z + 1) * sz : nullptr, wz);
    }
    std::vector<float> values;
    int64_t deep = 0;
    double depth_sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (depth[i] == 0.0f) continue;
        values.push_back(image[i]);
        depth_sum += depth[i];
        deep += depth[i] >= kBrainDeepMm ? 1 : 0;
    }
    if (deep < kDepthMinVoxels) return out;
    std::vector<float> ranked = values;
    auto cut = ranked.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(ranked.size()) * (1.0 - kBrightestShare));
    std::nth_element(ranked.begin(), cut, ranked.end());
    const float bright = *cut;
    double bright_sum = 0.0;
    int64_t bright_count = 0;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (depth[i] == 0.0f) continue;
        if (values[k++] >= bright) {
            bright_sum += depth[i];
            ++bright_count;
        }
    }
    out.mean_depth_mm = depth_sum / static_cast<double>(values.size());
    out.bright_mean_depth_mm = bright_sum / static_cast<double>(bright_count);
    return out;
}

}  // namespace korv
