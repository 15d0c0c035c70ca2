// Back half of a segmentation call: models, resource probe, conversion of
// the host array into a canonical volume, the pipeline, and the host arrays
// of the result.
#include "gateway/segment_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/orient.h"
#include "core/outputs.h"
#include "core/pipeline.h"
#include "core/resource_probe.h"
#include "gateway/host_error.h"

namespace korv {
namespace {

struct CanonicalImage {
    Volume vol;
    AxisMap perm{};
    AxisMap flip{};
    Affine R{};
};

template <class T>
void convert(const T* data, const HostCall& call, CanonicalImage& out) {
    axes_to_canonical(call.affine, out.perm, out.flip);
    copy_reorient_to_canonical(data, call.extents[0], call.extents[1], call.extents[2], out.perm, out.flip,
                               out.vol);
    out.R = canonicalize_affine(call.affine, out.perm, out.flip, call.extents);
}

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

void put_native(HostCall& call, PipelineResult& result, const CanonicalImage& image) {
    const Opts& opts = call.opts;
    const Extents& D = result.D;
    const auto& n = call.extents;
    if (!opts.tpm) {
        std::vector<uint8_t> full = native_labels(result.scores, result.box, D, opts);
        result.scores = ClassScores();
        const mwSize dims[3] = {static_cast<mwSize>(n[0]), static_cast<mwSize>(n[1]), static_cast<mwSize>(n[2])};
        call.plhs[0] = mxCreateNumericArray(3, dims, mxUINT8_CLASS, mxREAL);
        copy_reorient_from_canonical(full.data(), D[0], D[1], D[2], n[0], n[1], n[2], image.perm, image.flip,
                                     static_cast<uint8_t*>(mxGetData(call.plhs[0])));
        return;
    }
    std::vector<float> maps = native_probabilities(result.scores, result.box, D, opts);
    result.scores = ClassScores();
    const int64_t K = opts.out_classes;
    const mwSize dims[4] = {static_cast<mwSize>(n[0]), static_cast<mwSize>(n[1]), static_cast<mwSize>(n[2]),
                            static_cast<mwSize>(std::max<int64_t>(K, 0))};
    call.plhs[0] = mxCreateNumericArray(4, dims, mxSINGLE_CLASS, mxREAL);
    float* out = static_cast<float*>(mxGetData(call.plhs[0]));
    const int64_t plane = D[0] * D[1] * D[2];
    for (int64_t k = 0; k < K; ++k)
        copy_reorient_from_canonical(&maps[k * plane], D[0], D[1], D[2], n[0], n[1], n[2], image.perm,
                                     image.flip, out + k * plane);
}

void put_upsampled(HostCall& call, PipelineResult& result) {
    const Opts& opts = call.opts;
    const Extents& F = result.F;
    if (!opts.tpm) {
        const mwSize dims[3] = {static_cast<mwSize>(F[2]), static_cast<mwSize>(F[1]), static_cast<mwSize>(F[0])};
        call.plhs[0] = mxCreateNumericArray(3, dims, mxUINT8_CLASS, mxREAL);
        upsampled_labels(result.scores, result.box, F, opts, static_cast<uint8_t*>(mxGetData(call.plhs[0])));
    } else {
        const mwSize dims[4] = {static_cast<mwSize>(F[2]), static_cast<mwSize>(F[1]), static_cast<mwSize>(F[0]),
                                static_cast<mwSize>(std::max<int64_t>(opts.out_classes, 0))};
        call.plhs[0] = mxCreateNumericArray(4, dims, mxSINGLE_CLASS, mxREAL);
        upsampled_probabilities(result.scores, result.box, F, opts, static_cast<float*>(mxGetData(call.plhs[0])));
    }
    if (call.nlhs >= 2) {
        call.plhs[1] = mxCreateDoubleMatrix(4, 4, mxREAL);
        double* a = mxGetPr(call.plhs[1]);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) a[r + 4 * c] = static_cast<double>(result.upsampled_affine[4 * r + c]);
    }
}

}  // namespace

void segment_host_image(HostCall& call) {
    Opts& opts = call.opts;
    check_stage_options(opts);
    const std::vector<std::string> models = resolve_models(call.models, opts);
    probe_resources(opts);
    CanonicalImage image = to_canonical(call);
    zero_non_finite(image.vol);
    PipelineResult result = run_pipeline(std::move(image.vol), image.R, models, opts);
    if (sliding_profiling_on()) std::fputs(sliding_report_text(result.sliding).c_str(), stderr);
    if (opts.upsample)
        put_upsampled(call, result);
    else
        put_native(call, result, image);
}

}  // namespace korv
