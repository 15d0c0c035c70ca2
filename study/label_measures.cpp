/*
 * Collects border, non-zero, tissue and bounding-box tallies in one pass over the voxels, then
 * scales them to millilitres, millimetres and means. The same pass fills a mask of white matter,
 * grey matter and CSF, which depth_contrast needs complete and so reads only after the loop.
 */
#include "study/label_measures.h"

#include <algorithm>
#include <stdexcept>

#include "core/segment/stripped_input.h"

namespace korv {

LabelMeasures measure_labels(const Volume& input, const std::vector<uint8_t>& labels,
                             const std::array<float, 3>& spacing_xyz, double voxel_ml,
                             const std::vector<ClassInfo>& legend) {
    const int64_t nz = input.nz, ny = input.ny, nx = input.nx;
    const size_t n = static_cast<size_t>(nz * ny * nx);
    // The loop indexes both arrays with one offset and no further check.
    if (labels.size() != n || input.data.size() != n)
        throw std::runtime_error("labels and input differ in size: cannot measure the labels");
    // A label's value is its position in the legend.
    auto tissue = [&](size_t i) { return labels[i] < legend.size() ? legend[labels[i]].tissue : Tissue::other; };
    int64_t border = 0, nonzero = 0, nonbrain_inside = 0;
    // Starts inverted, so the first non-zero voxel sets both ends; hi still below lo afterwards
    // means there was none.
    int64_t lo[3] = {nx, ny, nz}, hi[3] = {-1, -1, -1};  // x, y, z
    double sum[3] = {0, 0, 0};                            // wm, gm, csf
    int64_t count[3] = {0, 0, 0};
    std::vector<uint8_t> brain(n, 0);
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x) {
                // With ny = 4 and nx = 5, voxel z = 1, y = 2, x = 3 is (1 * 4 + 2) * 5 + 3 = 33.
                const size_t i = static_cast<size_t>((z * ny + y) * nx + x);
                const Tissue t = tissue(i);
                const bool edge = z == 0 || y == 0 || x == 0 || z == nz - 1 || y == ny - 1 || x == nx - 1;
                if (edge && is_intracranial(t)) ++border;
                const int at = t == Tissue::wm ? 0 : t == Tissue::gm ? 1 : t == Tissue::csf ? 2 : -1;
                // Placed before the zero test, so zero-valued voxels inside a tissue's labels
                // still count in its mean and in the mask.
                if (at >= 0) sum[at] += input.data[i], ++count[at], brain[i] = 1;
                if (input.data[i] == 0.0f) continue;
                ++nonzero;
                const int64_t xyz[3] = {x, y, z};
                for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], xyz[a]), hi[a] = std::max(hi[a], xyz[a]);
                if (t == Tissue::bone || t == Tissue::soft_tissue) ++nonbrain_inside;
            }
    LabelMeasures m;
    m.border_ml = static_cast<double>(border) * voxel_ml;
    m.nonzero_ml = static_cast<double>(nonzero) * voxel_ml;
    m.skull_stripped = looks_skull_stripped(nonzero, static_cast<int64_t>(n), voxel_ml);
    m.nonbrain_inside_ml = static_cast<double>(nonbrain_inside) * voxel_ml;
    for (int a = 0; a < 3; ++a) {
        m.spacing_mm[a] = spacing_xyz[a];
        // Both ends are inclusive, hence the + 1: lo 10 and hi 19 at 1.5 mm give 15 mm.
        m.nonzero_box_mm[a] = hi[a] >= lo[a] ? static_cast<double>(hi[a] - lo[a] + 1) * spacing_xyz[a] : 0.0;
    }
    // NaN keeps a tissue without voxels distinct from one whose mean is 0.
    m.wm_mean = count[0] > 0 ? sum[0] / static_cast<double>(count[0]) : NAN;
    m.gm_mean = count[1] > 0 ? sum[1] / static_cast<double>(count[1]) : NAN;
    m.csf_mean = count[2] > 0 ? sum[2] / static_cast<double>(count[2]) : NAN;
    m.depth = depth_contrast(input.data.data(), brain, nz, ny, nx, {spacing_xyz[0], spacing_xyz[1], spacing_xyz[2]});
    return m;
}

}  // namespace korv
