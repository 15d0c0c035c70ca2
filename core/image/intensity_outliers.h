// A few voxels far outside the image's intensity range (a hot pixel of a
// broken coil element, a stray value of a conversion) set the mean and
// standard deviation of the z-score on their own: one voxel of 1e5 in a
// brain whose maximum is 127 squeezed every tissue into one value for the
// networks. Such voxels are clipped to a bound far outside the range that
// the image's own voxels span, before the crop box and the z-score.
//
// The networks learnt on a plain z-score over the crop box, so the bound
// lies well beyond anything an ordinary scan holds: an image without such
// voxels is not touched at all, and its labels stay what they were.
#pragma once

#include <cstdint>

#include "core/image/orient.h"

namespace korv {

// Quantiles of the non-zero voxels that span the image's range, and how
// many times that span beyond them a voxel must lie to be clipped. Of the
// mricron T1s and the 18 IBSR scans, the farthest voxel lies 1.9 spans
// above the 99th percentile (IBSR_15; a whole head's bright fat and
// vessels 0.5); six spans leave them well alone and still clip a voxel of
// 650 in a brain of 8 to 133 (ch2bet's bounds are -490..641).
constexpr double kOutlierLowQuantile = 0.01;
constexpr double kOutlierHighQuantile = 0.99;
constexpr double kOutlierSpans = 6.0;

// The quantiles are taken from at most this many non-zero voxels, evenly
// spread over the image in memory order: enough for a percentile to within
// a few hundredths of a percent, without a copy of a large image.
constexpr int64_t kOutlierSamples = int64_t(1) << 20;

struct OutlierClip {
    int64_t clipped = 0;  // voxels set to a bound
    float low = 0.0f;     // the bounds: voxels outside [low, high] were clipped
    float high = 0.0f;
    float extreme = 0.0f;  // the clipped value farthest from the range
};

// Clips the finite non-zero voxels of `image` that lie more than
// kOutlierSpans times (q_high - q_low) below q_low or above q_high to that
// bound. Zeros (background) and values that are not finite are left alone,
// and so is every voxel when none lies outside, or when the quantiles are
// equal (most voxels of one value: no range to judge by).
OutlierClip clip_intensity_outliers(Volume& image);

}  // namespace korv
