#include "core/segment/file_codes.h"

#include <algorithm>

namespace korv {

const uint8_t kSpmHostClassOfFileCode[6] = {5, 0, 1, 2, 3, 4};

void labels_to_file_codes(uint8_t* labels, int64_t count, const Opts& opts) {
    if (opts.class_map != 1) return;
    uint8_t code[256];
    for (int v = 0; v < 256; ++v) code[v] = static_cast<uint8_t>(v);
    for (uint8_t k = 0; k < 6; ++k) code[kSpmHostClassOfFileCode[k]] = k;
    for (int64_t i = 0; i < count; ++i) labels[i] = code[labels[i]];
}

void maps_to_file_order(float* planes, int64_t voxels, int64_t maps, const Opts& opts) {
    if (opts.class_map != 1 || maps != 6) return;
    // Host order GM WM CSF bone ST BG; file order BG GM WM CSF bone ST: the
    // last plane moves to the front.
    std::rotate(planes, planes + 5 * voxels, planes + 6 * voxels);
}

}  // namespace korv
