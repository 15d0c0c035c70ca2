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
    // City-block distance weighted by the voxel edges, in two passes: from
    // the low corner, then from the high one.
    std::vector<float> depth(n);
    for (size_t i = 0; i < n; ++i) depth[i] = brain[i] ? std::numeric_limits<float>::max() : 0.0f;
    const int64_t sy = nx, sz = ny * nx;
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x) {
                const int64_t i = z * sz + y * sy + x;
                if (depth[i] == 0.0f) continue;
                float d = depth[i];
                d = std::min(d, (x > 0 ? depth[i - 1] : 0.0f) + wx);
                d = std::min(d, (y > 0 ? depth[i - sy] : 0.0f) + wy);
                d = std::min(d, (z > 0 ? depth[i - sz] : 0.0f) + wz);
                depth[i] = d;
            }
    for (int64_t z = nz - 1; z >= 0; --z)
        for (int64_t y = ny - 1; y >= 0; --y)
            for (int64_t x = nx - 1; x >= 0; --x) {
                const int64_t i = z * sz + y * sy + x;
                if (depth[i] == 0.0f) continue;
                float d = depth[i];
                d = std::min(d, (x < nx - 1 ? depth[i + 1] : 0.0f) + wx);
                d = std::min(d, (y < ny - 1 ? depth[i + sy] : 0.0f) + wy);
                d = std::min(d, (z < nz - 1 ? depth[i + sz] : 0.0f) + wz);
                depth[i] = d;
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
