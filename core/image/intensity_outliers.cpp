#include "core/image/intensity_outliers.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korv {
namespace {

bool counts(float v) { return v != 0.0f && std::isfinite(v); }

// The q-quantile of `values` (reordered), by the nearest rank.
double quantile(std::vector<float>& values, double q) {
    const size_t at = static_cast<size_t>(std::llround(q * static_cast<double>(values.size() - 1)));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

}  // namespace

OutlierClip clip_intensity_outliers(Volume& image) {
    OutlierClip clip;
    const int64_t present = std::count_if(image.data.begin(), image.data.end(), counts);
    if (present == 0) return clip;
    const int64_t step = std::max<int64_t>(1, (present + kOutlierSamples - 1) / kOutlierSamples);
    std::vector<float> sample;
    sample.reserve(static_cast<size_t>(present / step + 1));
    int64_t seen = 0;
    for (float v : image.data)
        if (counts(v) && seen++ % step == 0) sample.push_back(v);
    const double q_low = quantile(sample, kOutlierLowQuantile);
    const double q_high = quantile(sample, kOutlierHighQuantile);
    const double span = q_high - q_low;
    // Most voxels of one value (a mask, a label image): no range to judge by.
    if (!(span > 0.0)) return clip;
    const double low = q_low - kOutlierSpans * span, high = q_high + kOutlierSpans * span;
    clip.low = static_cast<float>(low);
    clip.high = static_cast<float>(high);
    double farthest = 0.0;
    for (float& v : image.data) {
        if (!counts(v) || (v >= low && v <= high)) continue;
        const double beyond = v > high ? v - high : low - v;
        if (beyond > farthest) {
            farthest = beyond;
            clip.extreme = v;
        }
        v = v > high ? clip.high : clip.low;
        ++clip.clipped;
    }
    return clip;
}

}  // namespace korv
