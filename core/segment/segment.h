// The last step of a call: the class scores of the pipeline turned into
// what the caller asked for, in all four modes (native or upsampled grid,
// labels or probability maps), written through storage the caller provides.
// The host hands out its own arrays and the command line its file images,
// so no result exists twice.
//
// One orientation convention throughout: `perm` and `flip` are indexed by
// source axis (the first index of the caller's array is source axis 0) and
// say which canonical axis it runs along and in which direction, as
// axes_to_canonical gives them.
#pragma once

#include <cstdint>

#include "core/options/options.h"
#include "core/image/orient.h"
#include "core/segment/pipeline.h"

namespace korv {

struct Orientation {
    Extents source{};  // (ni, nj, nk), first index fastest
    AxisMap perm{};
    AxisMap flip{};
};

// Storage for one result, first index fastest. Native mode asks for the
// source extents; upsampled mode for (F[2], F[1], F[0]), the canonical grid
// in its own order.
class OutputDestination {
public:
    virtual ~OutputDestination() = default;
    // dims[0] * dims[1] * dims[2] labels.
    virtual uint8_t* label_storage(const Extents& dims) = 0;
    // `maps` volumes of dims voxels one after another, zero-filled.
    virtual float* map_storage(const Extents& dims, int64_t maps) = 0;
    // With opts.tpm: storage for the labels as well, the very labels a call
    // without opts.tpm returns (from the class scores, not from the maps,
    // whose temperature and six-class sums could move a tie), or null when
    // the caller wants none (the host). Asked for before the maps.
    virtual uint8_t* tpm_label_storage(const Extents& dims) {
        (void)dims;
        return nullptr;
    }
    // Upsampled mode only, after the storage is filled: the affine of the
    // output grid.
    virtual void grid_affine(const Affine& affine) { (void)affine; }
    // With opts.bias_corrected, after the labels or maps: float storage of
    // the source extents, in either mode (the corrected image keeps the
    // input's grid), or null when the caller wants none.
    virtual float* corrected_storage(const Extents& source) {
        (void)source;
        return nullptr;
    }
};

// Fills `destination` from `result` (labels, or with opts.tpm the maps of
// opts.out_classes classes), releasing the scores once they are consumed.
// Native mode: the input's grid and voxel order, by `orientation`.
// Upsampled mode: the canonical grid F. The corrected image, when the
// result holds one, always goes to the input's grid by `orientation`.
void deliver_result(PipelineResult& result, const Opts& opts, const Orientation& orientation,
                    OutputDestination& destination);

}  // namespace korv
