/*
 * Reduces class scores, stored plane after plane, to a label or probabilities per voxel, and sets
 * them into a full grid first filled with background. Both output modes share the per-voxel
 * helpers; native results are returned as new vectors, upsampled ones go into the caller's buffer.
 * The label functions only read the scores, while the probability functions overwrite them with
 * the softmax, so anything that needs raw scores has to run before.
 */
#include "core/segment/outputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/static_split.h"

namespace korv {

const int8_t KORV18_TO_SPM6[18] = {5, 0, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 3, 4, 0};

namespace {

// Index of the largest of n values; a later value wins only when strictly
// greater, so ties go to the lowest index.
template <class Get>
int64_t argmax(int64_t n, const Get& get) {
    int64_t best = 0;
    float best_value = n > 0 ? get(0) : 0.0f;
    for (int64_t c = 1; c < n; ++c) {
        const float v = get(c);
        // A NaN compares false and so cannot replace the best value; with n <= 0 nothing is read
        // and the answer is 0.
        if (v > best_value) {
            best_value = v;
            best = c;
        }
    }
    return best;
}

// Six-class bins of one voxel's values, in class order.
void spm_bins(const float* values, int64_t stride, int64_t classes, float (&bins)[6], float offset,
              bool exponentiate) {
    for (float& b : bins) b = 0.0f;
    for (int64_t c = 0; c < classes && c < 18; ++c) {
        const float v = values[c * stride];
        // The offset, the largest score, keeps each exponential at 1 or below; without it a float
        // score near 100 would overflow to infinity.
        bins[KORV18_TO_SPM6[c]] += exponentiate ? std::exp(v - offset) : v;
    }
}

// Softmax of one voxel's C scores with temperature, in place; with the SPM
// mapping the first six values become the six tissue probabilities.
void voxel_probabilities(float* scores, int64_t stride, int64_t classes, float inv_t, int32_t class_map) {
    if (classes <= 0) return;
    float m = scores[0] * inv_t;
    for (int64_t c = 0; c < classes; ++c) {
        scores[c * stride] *= inv_t;
        m = std::max(m, scores[c * stride]);
    }
    float sum = 0.0f;
    for (int64_t c = 0; c < classes; ++c) {
        // The largest score gives exactly 1, so the sum cannot vanish: scores 2 and 0 at
        // temperature 1 become 1 and 0.135, then 0.881 and 0.119.
        const float e = std::exp(scores[c * stride] - m);
        scores[c * stride] = e;
        sum += e;
    }
    const float inv_sum = 1.0f / sum;
    for (int64_t c = 0; c < classes; ++c) scores[c * stride] *= inv_sum;
    if (class_map == 1) {
        // The sums are gathered apart because the first six planes are themselves inputs; planes
        // from 6 on keep single-class probabilities and are no tissue maps.
        float bins[6];
        spm_bins(scores, stride, classes, bins, 0.0f, false);
        for (int k = 0; k < 6 && k < classes; ++k) scores[k * stride] = bins[k];
    }
}

int64_t voxels(const Extents& e) { return e[0] * e[1] * e[2]; }

}  // namespace

uint8_t background_label(const Opts& opts) { return opts.class_map == 1 ? 5 : 0; }

uint8_t voxel_label(const float* scores, int64_t stride, int64_t classes, int32_t class_map) {
    if (class_map == 1) {
        // Tissues compete by summed probability, not by best class: with class 2 at 2.0 and
        // classes 3 and 4 at 1.5, tissue 1 gets 1 and tissue 2 gets 2 * exp(-0.5) = 1.21, so the
        // label is 2. The common divisor of the softmax is left out, as it cannot change the
        // order.
        float m = classes > 0 ? scores[0] : 0.0f;
        for (int64_t c = 1; c < classes; ++c) m = std::max(m, scores[c * stride]);
        float bins[6];
        spm_bins(scores, stride, classes, bins, m, true);
        return static_cast<uint8_t>(argmax(6, [&](int64_t k) { return bins[k]; }));
    }
    if (classes <= 1) return 0;
    return static_cast<uint8_t>(argmax(classes, [&](int64_t c) { return scores[c * stride]; }));
}

std::vector<uint8_t> native_labels(const ClassScores& box_scores, const Box& box, const Extents& D,
                                   const Opts& opts) {
    const uint8_t bg = background_label(opts);
    const int64_t ez = box_scores.nz, ey = box_scores.ny, ex = box_scores.nx;
    const int64_t plane = ez * ey * ex;
    std::vector<uint8_t> box_labels(static_cast<size_t>(plane), bg);
    parallel_blocks(ez, [&](int64_t z0, int64_t z1) {
        for (int64_t i = z0 * ey * ex; i < z1 * ey * ex; ++i)
            box_labels[i] = voxel_label(&box_scores.data[i], plane, opts.classes, opts.class_map);
    });
    // Rows are copied by the extents of the scores, not by box.hi, so the two have to agree; empty
    // scores leave pure background.
    std::vector<uint8_t> full(static_cast<size_t>(voxels(D)), bg);
    for (int64_t z = 0; z < ez; ++z)
        for (int64_t y = 0; y < ey; ++y)
            std::memcpy(&full[((box.lo[0] + z) * D[1] + box.lo[1] + y) * D[2] + box.lo[2]],
                        &box_labels[(z * ey + y) * ex], static_cast<size_t>(ex));
    return full;
}

namespace {

// Softmax of every voxel's scores, in place (see voxel_probabilities).
void scores_to_probabilities(ClassScores& scores, const Opts& opts) {
    const int64_t plane = scores.nz * scores.ny * scores.nx;
    // The temperature has to be non-zero; 2 halves the score differences and flattens the
    // probabilities.
    const float inv_t = 1.0f / opts.tpm_t;
    parallel_blocks(plane, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i)
            voxel_probabilities(&scores.data[i], plane, opts.classes, inv_t, opts.class_map);
    });
}

// K zero-filled maps over `grid` receive probability 1 in the background
// map, then the box rows of each score plane: box voxel (z, y, x) takes
// score voxel (z - lo_z, y - lo_y, x - lo_x).
void place_maps(const ClassScores& scores, const Box& box, const Extents& grid, const Opts& opts, float* out) {
    const int64_t plane = scores.nz * scores.ny * scores.nx;
    const int64_t full_plane = voxels(grid);
    const int64_t K = opts.out_classes;
    const int64_t bg = background_label(opts);
    // The box rows later overwrite this map too, so the 1 survives only outside the box.
    if (bg < K) std::fill_n(out + bg * full_plane, full_plane, 1.0f);
    const int64_t width = box.hi[2] - box.lo[2];
    // A negative width would turn into a huge byte count in the memcpy.
    if (width <= 0) return;
    for (int64_t k = 0; k < K && k < scores.nc; ++k)
        for (int64_t z = box.lo[0]; z < box.hi[0]; ++z)
            for (int64_t y = box.lo[1]; y < box.hi[1]; ++y)
                std::memcpy(out + k * full_plane + (z * grid[1] + y) * grid[2] + box.lo[2],
                            &scores.data[k * plane + ((z - box.lo[0]) * scores.ny + (y - box.lo[1])) * scores.nx],
                            static_cast<size_t>(width) * sizeof(float));
}

}  // namespace

std::vector<float> native_probabilities(ClassScores& box_scores, const Box& box, const Extents& D,
                                        const Opts& opts) {
    scores_to_probabilities(box_scores, opts);
    std::vector<float> maps(static_cast<size_t>(std::max<int64_t>(opts.out_classes, 0) * voxels(D)), 0.0f);
    place_maps(box_scores, box, D, opts, maps.data());
    return maps;
}

void upsampled_labels(const ClassScores& scores, const Box& box, const Extents& F, const Opts& opts,
                      uint8_t* out) {
    std::memset(out, background_label(opts), static_cast<size_t>(voxels(F)));
    const int64_t plane = scores.nz * scores.ny * scores.nx;
    const int64_t bz = box.hi[0] - box.lo[0], by = box.hi[1] - box.lo[1];
    // by is the divisor that splits a row number below.
    if (bz <= 0 || by <= 0) return;
    parallel_blocks(bz * by, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
            // Rows are numbered through the box, so few slices still share out over many threads:
            // with by = 100, r = 250 is slice 2, row 50.
            const int64_t z = box.lo[0] + r / by, y = box.lo[1] + r % by;
            // The strides are the scores' own, since the box may have been clipped shorter than
            // they are.
            const float* row = &scores.data[((z - box.lo[0]) * scores.ny + (y - box.lo[1])) * scores.nx];
            uint8_t* dst = out + (z * F[1] + y) * F[2];
            for (int64_t x = box.lo[2]; x < box.hi[2]; ++x)
                dst[x] = voxel_label(row + (x - box.lo[2]), plane, opts.classes, opts.class_map);
        }
    });
}

void upsampled_probabilities(ClassScores& scores, const Box& box, const Extents& F, const Opts& opts,
                             float* out) {
    // A second call on the same scores would take the softmax of probabilities.
    scores_to_probabilities(scores, opts);
    place_maps(scores, box, F, opts, out);
}

}  // namespace korv
