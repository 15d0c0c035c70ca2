/*
 * Compares measured geometry and tissue contrast with fixed limits and words each finding as a
 * code with a note. The geometry checks are independent, so one image can yield both concerns. The
 * contrast check returns at most one, turning to depth only when the tissue means raise no
 * objection.
 */
#include "core/image/input_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korv {

std::vector<InputConcern> geometry_concerns(const std::array<double, 3>& box_mm_xyz,
                                            const std::array<double, 3>& spacing_xyz) {
    std::vector<InputConcern> found;
    // Reused by both checks: each note is copied into a std::string, and snprintf cuts longer text
    // to fit.
    char note[240];
    int short_axes = 0;
    // An edge of exactly the minimum is not short.
    for (double e : box_mm_xyz) short_axes += e < kFieldOfViewMinMm ? 1 : 0;
    if (short_axes >= kFieldOfViewShortAxes) {
        std::snprintf(note, sizeof note,
                      "the non-zero field of view is %.0f x %.0f x %.0f mm, below %.0f mm along %d axes: too small "
                      "for a whole brain",
                      box_mm_xyz[0], box_mm_xyz[1], box_mm_xyz[2], kFieldOfViewMinMm, short_axes);
        found.push_back({"small_fov", note});
    }
    const double smallest = *std::min_element(spacing_xyz.begin(), spacing_xyz.end());
    const double largest = *std::max_element(spacing_xyz.begin(), spacing_xyz.end());
    // A zero or negative edge gives ratio 0, which leaves only the slice limit to decide. Both
    // limits are strict: 1 x 1 x 3 mm has ratio 3 and passes.
    const double ratio = smallest > 0.0 ? largest / smallest : 0.0;
    if (ratio > kAnisotropyMaxRatio || largest > kSliceMaxMm) {
        std::snprintf(note, sizeof note,
                      "voxels of %.2f x %.2f x %.2f mm: the largest edge is %.1f times the smallest (above %.0f) or "
                      "above %.0f mm",
                      spacing_xyz[0], spacing_xyz[1], spacing_xyz[2], ratio, kAnisotropyMaxRatio, kSliceMaxMm);
        found.push_back({"anisotropic", note});
    }
    return found;
}

std::vector<InputConcern> contrast_concerns(double wm_mean, double gm_mean, double csf_mean,
                                            const DepthContrast& depth) {
    char note[240];
    const bool order_known = !std::isnan(wm_mean) && !std::isnan(gm_mean) && !std::isnan(csf_mean);
    // Equal means break the strict order and are reported. A NaN mean skips that report, but the
    // depth check still runs.
    if (!order_known || (wm_mean > gm_mean && gm_mean > csf_mean)) {
        if (!depth.decided() || depth.ratio() >= kBrightDepthMinRatio) return {};
        std::snprintf(note, sizeof note,
                      "the brightest quarter of the brain lies %.1f mm deep on average, %.2f times the brain's mean "
                      "depth of %.1f mm: on a T1 it is white matter, the brain's core, at least %.2f times (a FLAIR, "
                      "T2 or PD image?)",
                      depth.bright_mean_depth_mm, depth.ratio(), depth.mean_depth_mm, kBrightDepthMinRatio);
        return {{"not_t1_contrast", note}};
    }
    std::snprintf(note, sizeof note,
                  "mean intensity in white matter %.4g, grey matter %.4g, CSF %.4g: not the T1 order white > grey > "
                  "CSF (a FLAIR, T2 or PD image?)",
                  wm_mean, gm_mean, csf_mean);
    return {{"not_t1_contrast", note}};
}

}  // namespace korv
