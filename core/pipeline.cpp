/*
 * Turns a canonical image into class scores: crop to the non-zero box, z-score, cubic resampling
 * to opts.spacing, sliding-window inference, then either trilinear resampling back onto the crop
 * box or placement in a full grid at that spacing. Sizes run (z, y, x) while the affine's columns
 * run x, y, z, so spacings are read from it in reverse. Large buffers are released as soon as the
 * next stage has its own. run_pipeline does not call the option check, the zeroing of non-finite
 * voxels or the model lookup; they act only when called before it.
 */
#include "core/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/korv_log.h"
#include "core/preprocess.h"
#include "core/weights.h"

namespace korv {

void check_stage_options(const Opts& opts) {
    for (int64_t p : opts.patch)
        if (p < 1)
            throw std::runtime_error("opts.patch must hold three positive extents [pz, py, px] (got " +
                                     std::to_string(opts.patch[0]) + ", " + std::to_string(opts.patch[1]) +
                                     ", " + std::to_string(opts.patch[2]) + ")");
    // The negated form also rejects NaN, which fails any ordering test; zero would become a
    // divisor in the upsampled placement.
    if (!(std::isfinite(opts.spacing) && opts.spacing > 0.0f))
        throw std::runtime_error("opts.spacing must be a positive number of millimetres (got " +
                                 std::to_string(opts.spacing) + ")");
}

// One NaN or infinity would spread through a mean or deviation to the whole image; as 0 the voxel
// counts as empty.
void zero_non_finite(Volume& image) {
    for (float& v : image.data)
        if (!std::isfinite(v)) v = 0.0f;
}

std::vector<std::string> resolve_models(std::vector<std::string> models, const Opts& opts) {
    if (models.empty()) models.push_back("fold_0_fp16.onnx");
    const WeightVariant variant = opts.compute == "coreml" ? coreml : dynshape;
    for (std::string& m : models) m = resolve_model_path(m, opts.verbose, variant);
    return models;
}

// Worked example: R = identity with origin o and t = 0.75 gives f = 0.75 on
// every axis, columns scaled by 0.75 and the origin moved by
// 0.5 * (0.75 - 1) = -0.125: the new first voxel centre sits at o - 0.125,
// its outer edge at o - 0.125 - 0.375 = o - 0.5, the old grid's outer edge.
Affine upsampled_affine(const Affine& R, float t) {
    // R is row-major 4 x 4, so 0, 5 and 10 are its diagonal, which has to be non-zero and equals
    // the voxel edges only when the grid is aligned with the world axes.
    const float s[3] = {std::fabs(R[0]), std::fabs(R[5]), std::fabs(R[10])};
    float f[3];
    for (int j = 0; j < 3; ++j) f[j] = t / s[j];
    Affine out{};
    for (int r = 0; r < 3; ++r) {
        for (int j = 0; j < 3; ++j) out[4 * r + j] = R[4 * r + j] * f[j];
        float shift = 0.0f;
        // The shift is counted in old voxels, hence R's columns and not the scaled ones: 2 mm
        // voxels and t = 1 give f = 0.5 and -0.25 voxel, or -0.5 mm.
        for (int j = 0; j < 3; ++j) shift += 0.5f * (f[j] - 1.0f) * R[4 * r + j];
        out[4 * r + 3] = R[4 * r + 3] + shift;
    }
    out[15] = 1.0f;
    return out;
}

namespace {

// Appends the time since the previous mark under `stage`, when asked to.
class StageClock {
public:
    explicit StageClock(StageTimes* times) : times_(times), last_(std::chrono::steady_clock::now()) {}
    void mark(const char* stage) {
        if (!times_) return;
        const auto now = std::chrono::steady_clock::now();
        times_->emplace_back(stage, std::chrono::duration<double>(now - last_).count());
        // The same reading ends this stage and starts the next, so the durations add up without
        // gaps.
        last_ = now;
    }

private:
    StageTimes* times_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

PipelineResult run_pipeline(Volume image, const Affine& R, const std::vector<std::string>& model_paths,
                            const Opts& opts, StageTimes* times) {
    StageClock clock(times);
    PipelineResult result;
    result.D = {image.nz, image.ny, image.nx};
    CropResult crop = crop_to_nonzero(image);
    image = Volume();
    zscore_inplace(crop.vol);
    clock.mark("crop and z-score");

    const std::array<float, 3> sp = {std::fabs(R[10]), std::fabs(R[5]), std::fabs(R[0])};
    const float t = opts.spacing;
    const Extents n_res = compute_new_shape({crop.vol.nz, crop.vol.ny, crop.vol.nx}, sp, {t, t, t});
    Volume resampled = resample_cubic(crop.vol, n_res[0], n_res[1], n_res[2]);
    crop.vol = Volume();
    clock.mark("cubic resampling");

    ClassScores scores = sliding_window(resampled, model_paths, opts.patch, opts.classes, opts.thread, 0.5f,
                                        opts.verbose, opts.compute, opts.trt_cache, opts.tuning);
    resampled = Volume();
    clock.mark("inference");

    // The scores returned here cover only the crop box, in input voxels; F and upsampled_affine
    // are not filled in.
    if (!opts.upsample) {
        const Extents e = {crop.z_hi - crop.z_lo, crop.y_hi - crop.y_lo, crop.x_hi - crop.x_lo};
        result.box = {{crop.z_lo, crop.y_lo, crop.x_lo}, {crop.z_hi, crop.y_hi, crop.x_hi}};
        const int64_t box_plane = e[0] * e[1] * e[2];
        const int64_t score_plane = scores.nz * scores.ny * scores.nx;
        // When the box grid is no larger than the inference grid (the usual
        // case: inference runs at a finer spacing), box plane c is written
        // over the start of the score buffer: it ends at (c + 1) * box_plane
        // <= (c + 1) * score_plane, so it only covers planes already copied
        // out, and no second score-sized buffer is needed.
        const bool in_place = box_plane <= score_plane;
        ClassScores box_scores;
        box_scores.nc = opts.classes;
        box_scores.nz = e[0];
        box_scores.ny = e[1];
        box_scores.nx = e[2];
        // With 0.5 mm voxels and t = 0.75, a box of 100 voxels per axis is inferred at 67, so its
        // larger planes would run over scores not yet read and need their own buffer.
        if (!in_place) box_scores.data.assign(static_cast<size_t>(opts.classes * box_plane), 0.0f);
        float* box_data = in_place ? scores.data.data() : box_scores.data.data();
        Volume plane;
        plane.nz = scores.nz;
        plane.ny = scores.ny;
        plane.nx = scores.nx;
        plane.data.resize(static_cast<size_t>(score_plane));
        for (int64_t c = 0; c < opts.classes; ++c) {
            // The scratch copy is needed because, in place, plane 0 is written over its own
            // source.
            std::copy_n(&scores.data[c * score_plane], score_plane, plane.data.begin());
            Volume back = resample_trilinear(plane, e[0], e[1], e[2]);
            std::copy_n(back.data.begin(), box_plane, box_data + c * box_plane);
        }
        plane = Volume();
        if (in_place) {
            // Cut down only after the last plane, since until then the tail holds scores still to
            // be read.
            scores.data.resize(static_cast<size_t>(opts.classes * box_plane));
            box_scores.data = std::move(scores.data);
        }
        scores = ClassScores();
        result.scores = std::move(box_scores);
        clock.mark("trilinear back");
        return result;
    }

    result.F = compute_new_shape(result.D, sp, {t, t, t});
    const int64_t lo[3] = {crop.z_lo, crop.y_lo, crop.x_lo};
    const int64_t extent[3] = {scores.nz, scores.ny, scores.nx};
    for (int k = 0; k < 3; ++k) {
        const double placed = static_cast<double>(lo[k]) * static_cast<double>(sp[k]) / static_cast<double>(t);
        result.box.lo[k] = std::llround(placed);
        // Offset and extent are rounded separately and can overshoot: with 1 mm voxels and t =
        // 0.75, the last 2 of 4 voxels give 3 + 3 = 6 against F = 5, so hi stops at 5 while the
        // scores keep their 3 planes.
        result.box.hi[k] = std::min(result.box.lo[k] + extent[k], result.F[k]);
    }
    result.upsampled_affine = upsampled_affine(R, t);
    log_tag("upsample", "full canonical at %.3f mm  (Z,Y,X) (%ld,%ld,%ld)  bbox lo (%ld,%ld,%ld)",
            static_cast<double>(t), static_cast<long>(result.F[0]), static_cast<long>(result.F[1]),
            static_cast<long>(result.F[2]), static_cast<long>(result.box.lo[0]),
            static_cast<long>(result.box.lo[1]), static_cast<long>(result.box.lo[2]));
    result.scores = std::move(scores);
    clock.mark("upsampled placement");
    return result;
}

}  // namespace korv
