// Class scores reduced to what the caller receives: labels (argmax, or the
// six SPM tissue classes) or per-class probability maps (softmax with a
// temperature). Outside the crop box every voxel is background: label bg,
// probability 1 for class bg and 0 for the others (bg is 5 with the SPM
// mapping, else 0).
//
// Canonical layout throughout (x fastest). Loops run on OpenMP's default
// team with a static split; results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/options/options.h"
#include "core/image/orient.h"
#include "core/inference/sliding.h"

namespace korv {

// Model class -> SPM tissue class (0 GM, 1 WM, 2 CSF, 3 bone, 4 soft tissue, 5 background).
extern const int8_t KORV18_TO_SPM6[18];

// Half-open box [lo, hi) in (Z, Y, X) order.
struct Box {
    Extents lo{};
    Extents hi{};
};

uint8_t background_label(const Opts& opts);

// Label of one voxel from its C scores, strided by `stride` floats.
uint8_t voxel_label(const float* scores, int64_t stride, int64_t classes, int32_t class_map);

// Native mode. box_scores covers the box; the result covers the full
// canonical extents D.
std::vector<uint8_t> native_labels(const ClassScores& box_scores, const Box& box, const Extents& D,
                                   const Opts& opts);
// Turns box_scores into probabilities in place, then returns K full planes.
std::vector<float> native_probabilities(ClassScores& box_scores, const Box& box, const Extents& D,
                                        const Opts& opts);

// Upsampled mode: scores cover the resampled crop; the box [lo, hi) of the
// output grid F receives score voxel (z - lo_z, y - lo_y, x - lo_x).
// `out` holds F voxels and is filled completely.
void upsampled_labels(const ClassScores& scores, const Box& box, const Extents& F, const Opts& opts,
                      uint8_t* out);
// `out` holds K zero-filled maps of F voxels; scores become probabilities.
void upsampled_probabilities(ClassScores& scores, const Box& box, const Extents& F, const Opts& opts,
                             float* out);

}  // namespace korv
