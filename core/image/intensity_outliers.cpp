#include "core/image/intensity_outliers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <omp.h>

#include "core/base/static_split.h"

namespace korv {
namespace {

// Images of at most this many voxels are judged on one thread.
constexpr int64_t kSerialVoxels = int64_t(1) << 18;

bool counts(float v) { return v != 0.0f && std::isfinite(v); }

// The q-quantile of `values` (reordered), by the nearest rank.
double quantile(std::vector<float>& values, double q) {
    const size_t at = static_cast<size_t>(std::llround(q * static_cast<double>(values.size() - 1)));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

}  // namespace

// Every pass runs on blocks of voxels in order, one per thread, and joins
// the blocks in order: the sample, the clip and the farthest voxel (the
// first of the largest distance) are those of one pass over the image.
OutlierClip clip_intensity_outliers(Volume& image) {
    OutlierClip clip;
    const int64_t n = static_cast<int64_t>(image.data.size());
    float* const data = image.data.data();
    const int threads = n > kSerialVoxels ? omp_get_max_threads() : 1;  // blocks, one per thread
    std::vector<int64_t> present_in(static_cast<size_t>(threads) + 1, 0);  // per block, then its start
#pragma omp parallel for schedule(static) if (threads > 1)
    for (int t = 0; t < threads; ++t) {
        const Block b = static_block(n, threads, t);
        int64_t count = 0;
        for (int64_t i = b.begin; i < b.end; ++i) count += counts(data[i]);
        present_in[t + 1] = count;
    }
    for (int t = 0; t < threads; ++t) present_in[t + 1] += present_in[t];
    const int64_t present = present_in[threads];
    if (present == 0) return clip;
    // The voxel counted s-th (from 0) is sampled when s is a multiple of
    // the step, as entry s / step.
    const int64_t step = std::max<int64_t>(1, (present + kOutlierSamples - 1) / kOutlierSamples);
    std::vector<float> sample(static_cast<size_t>((present + step - 1) / step));
#pragma omp parallel for schedule(static) if (threads > 1)
    for (int t = 0; t < threads; ++t) {
        const Block b = static_block(n, threads, t);
        int64_t seen = present_in[t];
        for (int64_t i = b.begin; i < b.end; ++i)
            if (counts(data[i]) && seen++ % step == 0) sample[static_cast<size_t>((seen - 1) / step)] = data[i];
    }
    const double q_low = quantile(sample, kOutlierLowQuantile);
    const double q_high = quantile(sample, kOutlierHighQuantile);
    const double span = q_high - q_low;
    // Most voxels of one value (a mask, a label image): no range to judge by.
    if (!(span > 0.0)) return clip;
    const double low = q_low - kOutlierSpans * span, high = q_high + kOutlierSpans * span;
    clip.low = static_cast<float>(low);
    clip.high = static_cast<float>(high);
    std::vector<OutlierClip> part(static_cast<size_t>(threads));
    std::vector<double> farthest(static_cast<size_t>(threads), 0.0);
#pragma omp parallel for schedule(static) if (threads > 1)
    for (int t = 0; t < threads; ++t) {
        const Block b = static_block(n, threads, t);
        for (int64_t i = b.begin; i < b.end; ++i) {
            float& v = data[i];
            if (!counts(v) || (v >= low && v <= high)) continue;
            const double beyond = v > high ? v - high : low - v;
            if (beyond > farthest[t]) {
                farthest[t] = beyond;
                part[t].extreme = v;
            }
            v = v > high ? clip.high : clip.low;
            ++part[t].clipped;
        }
    }
    double most = 0.0;
    for (int t = 0; t < threads; ++t) {
        clip.clipped += part[t].clipped;
        if (farthest[t] > most) {
            most = farthest[t];
            clip.extreme = part[t].extreme;
        }
    }
    return clip;
}

}  // namespace korv
