// The segmentation stages between a canonical image and class scores on the
// grid of the requested output, free of any host: the host gateway and the
// command-line tool both run exactly this code.
//
// Stage order: crop to the non-zero box, z-score, cubic resampling to the
// inference spacing, the sliding-window ensemble, then either trilinear
// resampling back onto the crop box (native mode) or placement on a full
// canonical grid at the inference spacing (upsampled mode). Each stage's
// input is released as soon as the next stage has consumed it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/options/option_checks.h"
#include "core/options/options.h"
#include "core/image/orient.h"
#include "core/segment/outputs.h"
#include "core/inference/sliding.h"
#include "core/models/model_set.h"

namespace korv {

struct PipelineResult {
    // Native mode: C planes over the crop box. Upsampled mode: C planes over
    // the resampled crop, of which the part inside F lands on `box`.
    ClassScores scores;
    Box box;               // crop box in D (native) or [lo', hi') in F (upsampled)
    Extents D{};           // full canonical extents of the image
    Extents F{};           // upsampled mode: the output grid
    Affine upsampled_affine{};  // upsampled mode: the affine R' of F
    SlidingReport sliding;      // timings of the sliding window, per fold
    // With opts.bias_corrected: the canonical image as given (extents D)
    // divided by the bias field (core/bias_corrected.h), with the mean
    // intensity over the brain it had; else empty.
    Volume corrected;
    bool stripped = false;  // the input held only a brain (core/stripped_input.h)
};

// Masked images store NaN (or infinities) outside the brain; they count as
// background.
void zero_non_finite(Volume& image);

// Default model when none is given, then every entry resolved to a local
// file (cache and download included).
std::vector<std::string> resolve_models(std::vector<std::string> models, const Opts& opts);

// Wall-clock seconds per stage, in the order the stages ran.
using StageTimes = std::vector<std::pair<std::string, double>>;

// Runs the stages on a canonical image with canonical affine R. When
// `times` is given, each stage's duration is appended to it. With a memory
// budget (opts.max_memory_mib > 0) the tile is planned right after the crop
// (core/memory/call_memory.h); a call that cannot fit throws
// InputError("memory", ...) before the image is resampled. With
// opts.bias_corrected, models that fit no bias field throw
// InputError("models", kNoBiasFieldMessage) before anything is done. Every
// stage takes the models from `models`; no model file is opened.
PipelineResult run_pipeline(Volume image, const Affine& R, const ModelSet& models, const Opts& opts,
                            StageTimes* times = nullptr);

// The affine of the grid at spacing t that covers the same outer edges as
// the canonical grid of R, voxel sizes taken from R's diagonal.
Affine upsampled_affine(const Affine& R, float t);

}  // namespace korv
