#include "core/segment/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <stdexcept>
#include <utility>

#include "core/base/call_stages.h"
#include "core/base/checked_size.h"
#include "core/base/interrupt.h"
#include "core/base/static_split.h"
#include "core/base/korv_log.h"
#include "core/image/input_checks.h"
#include "core/image/intensity_outliers.h"
#include "core/image/preprocess.h"
#include "core/inference/intensity_refinement.h"
#include "core/memory/call_memory.h"
#include "core/memory/memory_context.h"
#include "core/models/shipped_models.h"
#include "core/models/weights.h"
#include "core/segment/bias_corrected.h"
#include "core/segment/stripped_input.h"

namespace korv {

void zero_non_finite(Volume& image) {
    float* const data = image.data.data();
    parallel_blocks(static_cast<int64_t>(image.data.size()), [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i)
            if (!std::isfinite(data[i])) data[i] = 0.0f;
    });
}

std::vector<std::string> resolve_models(std::vector<std::string> models, const Opts& opts) {
    const WeightVariant variant = opts.compute == "coreml" ? coreml : dynshape;
    if (models.empty()) {
        std::vector<std::string> shipped = shipped_stand_in(variant);
        if (!shipped.empty()) return shipped;
        models.push_back(kDefaultModelName);
    }
    for (std::string& m : models) m = resolve_model_path(m, opts.verbose, variant);
    return models;
}

// Worked example: R = identity with origin o and t = 0.75 gives f = 0.75 on
// every axis, columns scaled by 0.75 and the origin moved by
// 0.5 * (0.75 - 1) = -0.125: the new first voxel centre sits at o - 0.125,
// its outer edge at o - 0.125 - 0.375 = o - 0.5, the old grid's outer edge.
Affine upsampled_affine(const Affine& R, float t) {
    const float s[3] = {std::fabs(R[0]), std::fabs(R[5]), std::fabs(R[10])};
    float f[3];
    for (int j = 0; j < 3; ++j) f[j] = t / s[j];
    Affine out{};
    for (int r = 0; r < 3; ++r) {
        for (int j = 0; j < 3; ++j) out[4 * r + j] = R[4 * r + j] * f[j];
        float shift = 0.0f;
        for (int j = 0; j < 3; ++j) shift += 0.5f * (f[j] - 1.0f) * R[4 * r + j];
        out[4 * r + 3] = R[4 * r + 3] + shift;
    }
    out[15] = 1.0f;
    return out;
}

namespace {

// Appends the time since the previous mark under `stage`, when asked to;
// every mark, and the finer steps between them, go to the call's stages.
class StageClock {
public:
    explicit StageClock(StageTimes* times) : times_(times), last_(std::chrono::steady_clock::now()) {}
    void step(const char* stage) const { mark_call_stage(stage); }
    // `step_name`: the call's name of the step since the last step, when
    // finer than `stage`; "" when the steps already cover it.
    void mark(const char* stage, const char* step_name = nullptr) {
        if (!step_name) step_name = stage;
        if (*step_name) mark_call_stage(step_name);
        if (!times_) return;
        const auto now = std::chrono::steady_clock::now();
        times_->emplace_back(stage, std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

private:
    StageTimes* times_;
    std::chrono::steady_clock::time_point last_;
};

std::string grid_text(int64_t nz, int64_t ny, int64_t nx) {
    return std::to_string(nz) + " x " + std::to_string(ny) + " x " + std::to_string(nx);
}

// Why a cropped image gives the models nothing to segment, or null. With no
// non-zero voxel the crop is the whole image, all zero; with one value
// throughout, z-scoring leaves only zeros.
const char* blank_reason(const Volume& crop, float& value) {
    if (crop.data.empty()) return "has no voxels";
    value = crop.data[0];
    for (float v : crop.data)
        if (v != value) return nullptr;
    return value == 0.0f ? "has no non-zero voxels (all zero, or not finite)" : "holds a single value";
}

// Every score plane resampled trilinearly at the given coordinates of the
// score grid. When the new planes are no larger than the old ones (the
// usual case: inference runs at a finer spacing), plane c is written over
// the start of the score buffer: it ends at (c + 1) * new_plane <= (c + 1) *
// old_plane, so it only covers planes already read, and no second
// score-sized buffer is needed.
// Coordinates 0, 1, ..., n - 1 over an axis of n voxels: the axis as it is.
bool samples_every_voxel(const AxisCoords& at, int64_t n) {
    if (static_cast<int64_t>(at.size()) != n) return false;
    for (int64_t i = 0; i < n; ++i)
        if (at[static_cast<size_t>(i)] != static_cast<double>(i)) return false;
    return true;
}

ClassScores resample_planes(ClassScores scores, const AxisCoords& z_at, const AxisCoords& y_at,
                            const AxisCoords& x_at) {
    // An image at the networks' own spacing: its grid is the score grid,
    // and every interpolated value would be the score itself.
    if (samples_every_voxel(z_at, scores.nz) && samples_every_voxel(y_at, scores.ny) &&
        samples_every_voxel(x_at, scores.nx))
        return scores;
    ClassScores out;
    out.nc = scores.nc;
    out.nz = static_cast<int64_t>(z_at.size());
    out.ny = static_cast<int64_t>(y_at.size());
    out.nx = static_cast<int64_t>(x_at.size());
    const int64_t new_plane = checked_product({out.nz, out.ny, out.nx}, "the output box");
    const int64_t old_plane = scores.nz * scores.ny * scores.nx;
    const bool in_place = new_plane <= old_plane;
    if (!in_place) out.data.assign(static_cast<size_t>(checked_product({out.nc, new_plane}, "the output box")), 0.0f);
    float* dst = in_place ? scores.data.data() : out.data.data();
    Volume plane;
    plane.nz = scores.nz;
    plane.ny = scores.ny;
    plane.nx = scores.nx;
    plane.data.resize(static_cast<size_t>(old_plane));
    // Plane by plane through one scratch plane, each step on every thread:
    // the copy and the resampling are bound by memory, not by arithmetic.
    for (int64_t c = 0; c < scores.nc; ++c) {
        const float* src = &scores.data[c * old_plane];
        parallel_blocks(old_plane, [&](int64_t i0, int64_t i1) {
            std::copy(src + i0, src + i1, plane.data.begin() + i0);
        });
        resample_trilinear_into(plane, z_at, y_at, x_at, dst + c * new_plane);
    }
    if (in_place) {
        scores.data.resize(static_cast<size_t>(out.nc * new_plane));
        out.data = std::move(scores.data);
    }
    return out;
}

// Upsampled placement. Output voxel u of the grid F (the grid of R') sits at
// canonical coordinate (u + 0.5) * t / s - 0.5 along an axis of voxel size s;
// the crop [lo, hi) covers the canonical coordinates [lo - 0.5, hi - 0.5),
// and its resampled voxel o (n of them over e crop voxels) sits at
// lo + (o + 0.5) * e / n - 0.5. So the output voxels whose centres the crop
// covers are u_lo = ceil(lo * s / t - 0.5) up to u_hi = ceil(hi * s / t - 0.5),
// and voxel u takes the scores interpolated at
// o = ((u + 0.5) * t / s - lo) * n / e - 0.5.
// Worked example: s = 1, t = 0.75, lo = 10, hi = 20 (e = 10, n = 13) covers
// u = 13 .. 26; u = 13 sits at canonical 9.625 and takes o = 0.1625, not the
// crop's first sample at 9.885 that a rounded offset would put there.
void place_on_output_grid(const Extents& F, const Extents& lo, const Extents& hi, const std::array<float, 3>& sp,
                          float t, std::array<AxisCoords, 3>& coords, Box& box) {
    for (int k = 0; k < 3; ++k) {
        const double s_over_t = static_cast<double>(sp[k]) / static_cast<double>(t);
        const double e = static_cast<double>(hi[k] - lo[k]);
        const double n = std::round(s_over_t * e);  // the resampled extent (compute_new_shape)
        const int64_t u_lo = std::clamp<int64_t>(
            static_cast<int64_t>(std::ceil(static_cast<double>(lo[k]) * s_over_t - 0.5)), 0, F[k]);
        const int64_t u_hi = std::clamp<int64_t>(
            static_cast<int64_t>(std::ceil(static_cast<double>(hi[k]) * s_over_t - 0.5)), u_lo, F[k]);
        box.lo[k] = u_lo;
        box.hi[k] = u_hi;
        coords[k].resize(static_cast<size_t>(u_hi - u_lo));
        for (int64_t u = u_lo; u < u_hi; ++u)
            coords[k][u - u_lo] = ((static_cast<double>(u) + 0.5) / s_over_t - static_cast<double>(lo[k])) * n / e - 0.5;
    }
}

void warn_clipped(const OutlierClip& clip) {
    if (clip.clipped == 0) return;
    log_warn("%lld voxel%s lay far outside the image's intensity range and %s clipped to %g..%g before "
             "normalising (the farthest was %g): a hot pixel or a broken scan? look at the image",
             static_cast<long long>(clip.clipped), clip.clipped == 1 ? "" : "s", clip.clipped == 1 ? "was" : "were",
             static_cast<double>(clip.low), static_cast<double>(clip.high), static_cast<double>(clip.extreme));
}

// Upsampling is asked for to gain detail; at an inference spacing above the
// input's voxel edge on some axis it loses detail there instead, which
// nobody would guess from the option's name. A thousandth of tolerance
// keeps a spacing equal to the voxel edge, as stored in floats, quiet.
void warn_coarser_upsampling(const std::array<float, 3>& sp_zyx, float t) {
    const float finest = std::min({sp_zyx[0], sp_zyx[1], sp_zyx[2]});
    if (t <= finest * 1.001f) return;
    log_warn("upsampling to %.3g mm gives a grid coarser than the input's voxels of %.3g x %.3g x %.3g mm: the "
             "result holds less detail than the image; an inference spacing (opts.spacing, --spacing) of at most "
             "%.3g mm, or no upsampling, keeps it",
             static_cast<double>(t), static_cast<double>(sp_zyx[2]), static_cast<double>(sp_zyx[1]),
             static_cast<double>(sp_zyx[0]), static_cast<double>(finest));
}

void warn_concerns(const std::vector<InputConcern>& concerns) {
    for (const InputConcern& c : concerns)
        log_warn("%s; the networks were not made for such an image: look at the labels before using them",
                 c.note.c_str());
}

// Before the networks: the box of the non-zero voxels and the voxel edges,
// in mm (canonical x, y, z).
void check_input_geometry(const CropResult& crop, const std::array<float, 3>& sp_zyx) {
    const std::array<double, 3> box = {static_cast<double>(crop.x_hi - crop.x_lo) * sp_zyx[2],
                                       static_cast<double>(crop.y_hi - crop.y_lo) * sp_zyx[1],
                                       static_cast<double>(crop.z_hi - crop.z_lo) * sp_zyx[0]};
    warn_concerns(geometry_concerns(box, {sp_zyx[2], sp_zyx[1], sp_zyx[0]}));
}

// After the networks, while the image they saw and their scores share one
// grid: the mean normalised intensity in the voxels of each tissue they
// found (white and grey matter and CSF by the SPM mapping of the model
// classes, as the class legend groups them). The z-score keeps the order
// of the intensities, which is all the check looks at.
void check_input_contrast(const Volume& image, const ClassScores& scores, const Opts& opts) {
    const int64_t plane = scores.nz * scores.ny * scores.nx;
    if (plane != static_cast<int64_t>(image.data.size()) || plane == 0) return;
    // The labels on every thread; the sums in voxel order, as one thread
    // would add them, so the means do not depend on the thread count.
    std::vector<int8_t> tissue_of(static_cast<size_t>(plane));
    parallel_blocks(plane, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
            const uint8_t label = voxel_label(&scores.data[i], plane, opts.classes, opts.class_map);
            tissue_of[i] = static_cast<int8_t>(opts.class_map == 1 ? label : label < 18 ? KORV18_TO_SPM6[label] : -1);
        }
    });
    double sum[3] = {0, 0, 0};  // GM, WM, CSF: the SPM tissue indices 0, 1, 2
    int64_t count[3] = {0, 0, 0};
    std::vector<uint8_t> brain(static_cast<size_t>(plane), 0);
    for (int64_t i = 0; i < plane; ++i) {
        const int tissue = tissue_of[i];
        if (tissue < 0 || tissue > 2) continue;
        sum[tissue] += image.data[i];
        ++count[tissue];
        brain[static_cast<size_t>(i)] = 1;
    }
    auto mean = [&](int t) { return count[t] > 0 ? sum[t] / static_cast<double>(count[t]) : NAN; };
    const double edge = opts.spacing;
    const DepthContrast depth = depth_contrast(image.data.data(), brain, scores.nz, scores.ny, scores.nx,
                                               {edge, edge, edge});
    warn_concerns(contrast_concerns(mean(1), mean(0), mean(2), depth));
}

}  // namespace

PipelineResult run_pipeline(Volume image, const Affine& R, const ModelSet& models, const Opts& opts,
                            StageTimes* times) {
    StageClock clock(times);
    PipelineResult result;
    result.D = {image.nz, image.ny, image.nx};
    check_affine(R);
    check_resampled_grid(result.D, R, opts.spacing);
    if (opts.bias_corrected) require_bias_field(models, opts.classes);
    const std::array<float, 3> sp = {std::fabs(R[10]), std::fabs(R[5]), std::fabs(R[0])};
    const float t = opts.spacing;
    if (opts.upsample) {
        result.F = compute_new_shape(result.D, sp, {t, t, t});
        result.upsampled_affine = upsampled_affine(R, t);
        warn_coarser_upsampling(sp, t);
    }

    // The corrected image is the input divided by the field, hot voxels
    // and all: the copy is taken before they are clipped for the networks.
    if (opts.bias_corrected)
        result.corrected = with_memory_context("keeping the image of " + grid_text(image.nz, image.ny, image.nx) +
                                                   " voxels for its bias correction",
                                               [&] { return image; });
    warn_clipped(clip_intensity_outliers(image));
    clock.step("outlier clip");
    int64_t nonzero = 0;
    const int64_t voxels = static_cast<int64_t>(image.data.size());
#pragma omp parallel for schedule(static) reduction(+ : nonzero)
    for (int64_t i = 0; i < voxels; ++i) nonzero += image.data[i] != 0.0f;
    const double voxel_ml = static_cast<double>(sp[0]) * sp[1] * sp[2] / 1000.0;
    const bool stripped = holds_only_a_brain(nonzero, static_cast<int64_t>(image.data.size()), voxel_ml);
    result.stripped = stripped;
    CropResult crop = with_memory_context("cropping the image of " + grid_text(image.nz, image.ny, image.nx) + " voxels",
                                          [&] { return crop_to_nonzero(image); });
    image = Volume();
    clock.step("crop");
    float value = 0.0f;
    if (const char* reason = blank_reason(crop.vol, value)) {
        // Nothing for the models to tell apart: background everywhere, an
        // empty box and no scores.
        if (std::strcmp(reason, "holds a single value") == 0)
            log_warn("the image holds the single value %g: every voxel is background; no model was run",
                     static_cast<double>(value));
        else
            log_warn("the image %s: every voxel is background; no model was run", reason);
        result.scores.nc = opts.classes;
        clock.mark("crop and z-score");
        return result;
    }
    if (opts.input_warnings) check_input_geometry(crop, sp);
    // The memory plan comes before the large buffers: with a budget, the
    // tile is the largest that fits, and a call that cannot fit stops here.
    std::array<int64_t, 3> patch = opts.patch;
    if (opts.max_memory_mib > 0) {
        const CallGrids grids = call_grids(result.D, {crop.vol.nz, crop.vol.ny, crop.vol.nx}, sp, opts);
        const TilePlan plan = plan_call_memory(grids, models, opts);
        require_fit(plan, opts);
        patch = plan.tile;
    }
    stop_if_interrupted();
    const ZScore zscore = zscore_inplace(crop.vol);
    clock.mark("crop and z-score", "z-score");

    const Extents n_res = compute_new_shape({crop.vol.nz, crop.vol.ny, crop.vol.nx}, sp, {t, t, t});
    const std::string res_text = grid_text(n_res[0], n_res[1], n_res[2]);
    Volume resampled = with_memory_context("resampling the image to " + res_text + " voxels at opts.spacing",
                                           [&] { return resample_cubic(crop.vol, n_res[0], n_res[1], n_res[2]); });
    crop.vol = Volume();
    clock.mark("cubic resampling");
    stop_if_interrupted();

    const std::optional<IntensityRefinement> refinement = ensemble_intensity_refinement(models, opts.classes);
    // The window's map and weights, from the first run of the networks for
    // the next; dropped with the arena after the last.
    SlidingReuse window_reuse;
    auto run_networks = [&](SlidingReport* report, std::vector<float>* spare_scores, size_t members) {
        return with_memory_context(
            "for the scores of " + std::to_string(opts.classes) + " classes over " + res_text + " voxels", [&] {
                SlidingParams params;
                params.patch = patch;
                params.num_classes = opts.classes;
                params.threads = opts.thread;
                params.step = 0.5f;
                params.verbose = opts.verbose;
                params.device = opts.compute;
                params.trt_cache = opts.trt_cache;
                params.tuning = opts.tuning;
                params.spare_scores = spare_scores;
                params.reuse = &window_reuse;
                params.members = members;
                return sliding_window(resampled, models, params, report);
            });
    };
    // A stripped brain's scores lose bone and soft tissue before anything
    // else reads them: the bias field is fitted to brain tissue only and the
    // refinement shares out what the networks gave the brain.
    auto run_networks_on_input = [&](SlidingReport* report, std::vector<float>* spare_scores, size_t members = 0) {
        ClassScores out = run_networks(report, spare_scores, members);
        if (stripped) rule_out_bone_and_soft_tissue(out);
        return out;
    };
    if (stripped && opts.classes == 18)
        log_tag("stripped", "the image is zero outside a mask of %.0f ml: no bone or soft tissue inside it",
                static_cast<double>(nonzero) * voxel_ml);
    // One arena for every run of the networks: a run that makes its own
    // starts with no memory to reuse and its first model runs cold.
    std::unique_ptr<SharedArena> arena;
    if (refinement && refinement->passes > 1) arena = share_arena(opts.tuning);
    // When the networks run again, the first run's scores serve only the
    // bias field, a fit at a scale of centimetres: the first member alone
    // gives the same field as the ensemble (on the evaluation cases every
    // class's Dice within 0.002 on T1 images), for a fraction of the cost.
    const size_t field_members = arena ? 1 : 0;
    ClassScores scores = run_networks_on_input(&result.sliding, nullptr, field_members);
    if (!arena) window_reuse = SlidingReuse();  // no further run
    clock.step("networks, run 1");
    // The whole correction of the image the networks saw last, voxel by
    // voxel of the inference grid: ones until a field divides it.
    Volume field;
    bool field_found = false;
    if (opts.bias_corrected) {
        field.nz = resampled.nz;
        field.ny = resampled.ny;
        field.nx = resampled.nx;
        field.data.assign(resampled.data.size(), 1.0f);
    }
    // The whole ensemble again, in the memory of the last run's scores,
    // which it replaces.
    auto run_again = [&](const char* stage) {
        std::vector<float> spare = std::move(scores.data);
        scores = ClassScores();
        SlidingReport report;
        scores = run_networks_on_input(&report, &spare);
        clock.step(stage);
        result.sliding.folds.insert(result.sliding.folds.end(), report.folds.begin(), report.folds.end());
    };
    if (refinement) {
        // Each further run sees the image divided by the bias field that
        // the last run's scores, refined, imply; its scores replace the
        // last one's. With no field (no brain, or no positive tissue
        // intensity) the image is what the networks saw, and they are not
        // run again. The scores of the last run are refined.
        for (int pass = 2; pass <= refinement->passes; ++pass) {
            const auto found = correct_bias_field(resampled, scores, t, *refinement, zscore,
                                                  opts.bias_corrected ? &field : nullptr);
            clock.step("bias field");
            stop_if_interrupted();
            if (!found) {
                if (field_members > 0 && models.size() > field_members) {
                    log_tag("bias", "no bias field (no brain tissue, or none of a positive mean intensity): the "
                            "whole ensemble runs on the image as it is");
                    run_again("networks, run 2");
                } else {
                    log_tag("bias", "no bias field (no brain tissue, or none of a positive mean intensity): the "
                            "networks run once");
                }
                break;
            }
            log_tag("bias", "run %d of %d: the image divided by a smooth field of %.2f to %.2f over the brain", pass,
                    refinement->passes, found->first, found->second);
            field_found = true;
            run_again(pass == 2 ? "networks, run 2" : "networks, later runs");
        }
        arena.reset();  // the refinement and the outputs take its memory
        window_reuse = SlidingReuse();
        stop_if_interrupted();
        refine_with_intensities(resampled, scores, t, *refinement);
        if (opts.bias_corrected) keep_brain_mean(resampled, scores, *refinement, zscore, field);
        clock.step("refinement");
    }
    stop_if_interrupted();
    if (opts.input_warnings) check_input_contrast(resampled, scores, opts);
    clock.step("contrast check");
    resampled = Volume();
    clock.mark("inference", "");

    const Extents lo = {crop.z_lo, crop.y_lo, crop.x_lo}, hi = {crop.z_hi, crop.y_hi, crop.x_hi};
    if (opts.bias_corrected) {
        if (!field_found)
            log_warn("no bias field could be estimated for this image (no brain tissue, or none of a positive mean "
                     "intensity): the bias-corrected image is the image as it was");
        with_memory_context("bringing the bias field onto the crop box", [&] {
            divide_by_field(result.corrected, field, lo, {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
            return 0;
        });
        field = Volume();
        clock.mark("bias correction");
    }
    std::array<AxisCoords, 3> at;
    if (!opts.upsample) {
        result.box = {lo, hi};
        for (int k = 0; k < 3; ++k) at[k] = edge_aligned_coords(hi[k] - lo[k], n_res[k]);
    } else {
        place_on_output_grid(result.F, lo, hi, sp, t, at, result.box);
        log_tag("upsample", "full canonical at %.3f mm  (Z,Y,X) (%ld,%ld,%ld)  bbox lo (%ld,%ld,%ld)",
                static_cast<double>(t), static_cast<long>(result.F[0]), static_cast<long>(result.F[1]),
                static_cast<long>(result.F[2]), static_cast<long>(result.box.lo[0]),
                static_cast<long>(result.box.lo[1]), static_cast<long>(result.box.lo[2]));
    }
    result.scores = with_memory_context("bringing the scores of " + std::to_string(opts.classes) +
                                            " classes onto the output grid",
                                        [&] { return resample_planes(std::move(scores), at[0], at[1], at[2]); });
    clock.mark(opts.upsample ? "upsampled placement" : "trilinear back");
    return result;
}

}  // namespace korv
