// Back half of a segmentation call: models and the spacing they declare,
// resource probe, conversion of the host array into a canonical volume, the
// pipeline, and the host arrays of the result.
#include "gateway/segment_host.h"

#include <algorithm>
#include <cstring>

#include "core/models/model_spacing.h"
#include "core/options/option_checks.h"
#include "core/image/orient.h"
#include "core/segment/segment.h"
#include "core/segment/pipeline.h"
#include "core/memory/resource_probe.h"
#include "core/machine/worker_threads.h"
#include "gateway/host_error.h"

namespace korv {
namespace {

// The host image turned to canonical axes, with what is needed to get back: perm and flip are the
// mapping that produced vol, and segment_host_image hands them on to the output stage. The members
// describe one image, so they must be filled together, as convert does.
struct CanonicalImage {
    Volume vol;
    AxisMap perm{};
    AxisMap flip{};
    Affine R{};
};

template <class T>
void convert(const T* data, const HostCall& call, CanonicalImage& out) {
    // This must come first: it sets perm and flip from the affine, and both the voxel copy and the
    // new affine are built from them. Different maps in the two would leave the voxels out of step
    // with their coordinates.
    axes_to_canonical(call.affine, out.perm, out.flip);
    copy_reorient_to_canonical(data, call.extents[0], call.extents[1], call.extents[2], out.perm, out.flip,
                               out.vol);
    out.R = canonicalize_affine(call.affine, out.perm, out.flip, call.extents);
}

// Picks the element type of convert from the host class, since the data pointer carries no type of
// its own; a cast that disagrees with the class would misread the buffer. Classes without a case,
// such as logical and int64, end in the error.
CanonicalImage to_canonical(const HostCall& call) {
    CanonicalImage out;
    void* data = mxGetData(call.img);
    switch (mxGetClassID(call.img)) {
        case mxDOUBLE_CLASS: convert(mxGetPr(call.img), call, out); break;
        case mxSINGLE_CLASS: convert(static_cast<const float*>(data), call, out); break;
        case mxINT8_CLASS: convert(static_cast<const int8_t*>(data), call, out); break;
        case mxUINT8_CLASS: convert(static_cast<const uint8_t*>(data), call, out); break;
        case mxINT16_CLASS: convert(static_cast<const int16_t*>(data), call, out); break;
        case mxUINT16_CLASS: convert(static_cast<const uint16_t*>(data), call, out); break;
        case mxINT32_CLASS: convert(static_cast<const int32_t*>(data), call, out); break;
        case mxUINT32_CLASS: convert(static_cast<const uint32_t*>(data), call, out); break;
        default:
            throw HostError("korvane:dtype", "img dtype not supported (try double, single, int16, etc.)");
    }
    return out;
}

// The host's output slots as the result's storage: the arrays the host
// receives are the ones the output stage fills.
class HostDestination final : public OutputDestination {
public:
    explicit HostDestination(HostCall& call) : call_(call) {}

    uint8_t* label_storage(const Extents& d) override {
        const mwSize dims[3] = {static_cast<mwSize>(d[0]), static_cast<mwSize>(d[1]), static_cast<mwSize>(d[2])};
        call_.plhs[0] = mxCreateNumericArray(3, dims, mxUINT8_CLASS, mxREAL);
        return static_cast<uint8_t*>(mxGetData(call_.plhs[0]));
    }
    float* map_storage(const Extents& d, int64_t maps) override {
        const mwSize dims[4] = {static_cast<mwSize>(d[0]), static_cast<mwSize>(d[1]), static_cast<mwSize>(d[2]),
                                static_cast<mwSize>(maps)};
        call_.plhs[0] = mxCreateNumericArray(4, dims, mxSINGLE_CLASS, mxREAL);  // zero-filled by the host
        return static_cast<float*>(mxGetData(call_.plhs[0]));
    }
    // A second output only when the caller asked for one.
    void grid_affine(const Affine& affine) override {
        if (call_.nlhs < 2) return;
        call_.plhs[1] = mxCreateDoubleMatrix(4, 4, mxREAL);
        double* a = mxGetPr(call_.plhs[1]);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) a[r + 4 * c] = static_cast<double>(affine[4 * r + c]);
    }
    // The third output; asked for only when the caller named one.
    float* corrected_storage(const Extents& d) override {
        if (call_.nlhs < 3) return nullptr;
        const mwSize dims[3] = {static_cast<mwSize>(d[0]), static_cast<mwSize>(d[1]), static_cast<mwSize>(d[2])};
        call_.plhs[2] = mxCreateNumericArray(3, dims, mxSINGLE_CLASS, mxREAL);
        return static_cast<float*>(mxGetData(call_.plhs[2]));
    }

private:
    HostCall& call_;
};

// The grid's check needs only the geometry. Made before the image's float
// copy: for a large array that copy alone exhausted the host's memory,
// for a call that was to be refused anyway.
void check_grid_before_copy(const HostCall& call, const Opts& opts) {
    AxisMap perm{}, flip{};
    axes_to_canonical(call.affine, perm, flip);
    int64_t e[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) e[perm[a]] = call.extents[a];
    check_resampled_grid({e[2], e[1], e[0]}, canonicalize_affine(call.affine, perm, flip, call.extents),
                         opts.spacing);
}

}  // namespace

void segment_host_image(HostCall& call) {
    Opts& opts = call.opts;
    // [labels, R, corrected]: the image is corrected only when its output
    // is named.
    opts.bias_corrected = call.nlhs >= 3;
    check_stage_options(opts);
    const ModelSet models = ModelSet::read(resolve_models(call.models, opts));
    adopt_model_spacing(opts, models);
    const WorkerThreadsRestore host_threads;  // the host's OpenMP setting outlives the call
    probe_resources(opts);
    check_grid_before_copy(call, opts);
    CanonicalImage image = to_canonical(call);
    zero_non_finite(image.vol);
    PipelineResult result = run_pipeline(std::move(image.vol), image.R, models, opts);
    print_sliding_report(result.sliding);
    HostDestination destination(call);
    deliver_result(result, opts, {call.extents, image.perm, image.flip}, destination);
    // A native call gives one output, as it always has; a caller that names
    // the third needs the second filled: the labels' grid is the input's,
    // and so is its affine.
    if (!opts.upsample && call.nlhs >= 3) destination.grid_affine(call.affine);
}

}  // namespace korv
