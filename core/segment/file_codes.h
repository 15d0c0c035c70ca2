// The label codes of the files korvane-seg writes. The host call returns
// the six SPM tissue classes in SPM's own order, 0 grey matter to 5
// background; a label file must keep 0 for background, which every viewer
// and BIDS tool takes as "nothing here" and hides. So in files the six
// classes are 0 background, 1 grey matter, 2 white matter, 3 CSF, 4 bone,
// 5 soft tissue, and the volumes of a 4-D map follow the same order
// (volume k is the class of label k). The 18 model classes already have
// background at 0 and are written as the networks number them.
#pragma once

#include <cstdint>

#include "core/options/options.h"

namespace korv {

// The host's six-class label of each file code: 0 -> 5 (background), 1 -> 0
// (grey matter), ... 5 -> 4 (soft tissue).
extern const uint8_t kSpmHostClassOfFileCode[6];

// Host labels to file codes, in place (nothing to do without the six-class
// mapping).
void labels_to_file_codes(uint8_t* labels, int64_t count, const Opts& opts);

// Host maps (`maps` planes of `voxels` floats, class-major) into file order,
// in place.
void maps_to_file_order(float* planes, int64_t voxels, int64_t maps, const Opts& opts);

}  // namespace korv
