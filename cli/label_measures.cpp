/*
 * Derives plausibility figures for a segmentation in one pass over image and labels. The loop
 * keeps three voxel counts, which are scaled to millilitres at the end and, with the share of zero
 * voxels, decide whether the input looks skull-stripped.
 */
#include "cli/label_measures.h"

#include <stdexcept>

namespace korv {

LabelMeasures measure_labels(const Volume& input, const std::vector<uint8_t>& labels, double voxel_ml,
                             const std::vector<ClassInfo>& legend) {
    const int64_t nz = input.nz, ny = input.ny, nx = input.nx;
    const size_t n = static_cast<size_t>(nz * ny * nx);
    if (labels.size() != n || input.data.size() != n)
        throw std::runtime_error("labels and input differ in size: cannot measure the labels");
    // A label beyond the legend counts as other tissue instead of indexing past its end.
    auto tissue = [&](size_t i) { return labels[i] < legend.size() ? legend[labels[i]].tissue : Tissue::other; };
    int64_t border = 0, nonzero = 0, nonbrain_inside = 0;
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x) {
                const size_t i = static_cast<size_t>((z * ny + y) * nx + x);
                const Tissue t = tissue(i);
                const bool edge = z == 0 || y == 0 || x == 0 || z == nz - 1 || y == ny - 1 || x == nx - 1;
                if (edge && is_intracranial(t)) ++border;
                // The border count above comes first because it includes zero-valued voxels; the
                // counts below do not.
                if (input.data[i] == 0.0f) continue;
                ++nonzero;
                if (t == Tissue::bone || t == Tissue::soft_tissue) ++nonbrain_inside;
            }
    LabelMeasures m;
    m.border_ml = static_cast<double>(border) * voxel_ml;
    m.nonzero_ml = static_cast<double>(nonzero) * voxel_ml;
    const double zero_share = n > 0 ? static_cast<double>(static_cast<int64_t>(n) - nonzero) / static_cast<double>(n) : 0.0;
    // Requiring a non-zero voxel keeps an all-zero image, whose zero share is 1, from passing as
    // stripped.
    m.skull_stripped = nonzero > 0 && zero_share >= kStrippedMinZeroShare && m.nonzero_ml <= kStrippedMaxMl;
    m.nonbrain_inside_ml = static_cast<double>(nonbrain_inside) * voxel_ml;
    return m;
}

}  // namespace korv
