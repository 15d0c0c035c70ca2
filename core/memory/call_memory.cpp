/*
 * Turns a call's geometry and options into a memory plan, and a plan over budget into an error.
 * The grids come first; planning then adds what the model set says about classes and refinement,
 * and lets plan_tile choose the tile. It runs in two rounds, without the models and then with
 * them. Both start from the resident size at that moment, so the plan belongs before the work it
 * predicts.
 */
#include "core/memory/call_memory.h"

#include "core/models/constant_scores.h"
#include "core/models/refinement_declaration.h"
#include "core/inference/engine.h"
#include "core/base/input_error.h"
#include "core/base/korv_log.h"
#include "core/image/preprocess.h"
#include "core/machine/process_memory.h"
#include "core/memory/resource_probe.h"

namespace korv {
namespace {

constexpr int64_t kMib = 1024 * 1024;

}  // namespace

std::string tile_text(const std::array<int64_t, 3>& tile) {
    return std::to_string(tile[0]) + "x" + std::to_string(tile[1]) + "x" + std::to_string(tile[2]);
}

CallGrids call_grids(const Extents& D, const Extents& crop, const std::array<float, 3>& voxel_mm, const Opts& opts) {
    CallGrids g;
    g.image = D;
    g.crop = crop;
    const float t = opts.spacing;
    g.resampled = compute_new_shape(crop, voxel_mm, {t, t, t});
    // Upsampled outputs cover the whole image at the inference spacing, not just the crop.
    g.output = opts.upsample ? compute_new_shape(D, voxel_mm, {t, t, t}) : D;
    g.classes = opts.classes;
    g.out_classes = opts.out_classes;
    g.tpm = opts.tpm;
    g.bias_corrected = opts.bias_corrected;
    return g;
}

TilePlan plan_call_memory(const CallGrids& call, const ModelSet& model_set, const Opts& opts) {
    CallGrids grids = call;
    grids.accumulated_classes = varying_channel_count(model_set, grids.classes);
    // Without a refinement refined_classes stays 0 and the plan adds nothing for that stage; more
    // than one pass makes it count the per-voxel arrays twice.
    if (const auto refinement = ensemble_intensity_refinement(model_set, grids.classes, /*quiet=*/true)) {
        grids.refined_classes = static_cast<int64_t>(refinement->classes.size());
        grids.bias_field = refinement->passes > 1;
    }
    const int64_t budget = opts.max_memory_mib * kMib;
    std::vector<ModelMemory> models;
    // A budget that the pipeline's own buffers alone exceed at the smallest
    // tile is refused without measuring any model: the measurement itself
    // takes memory.
    ModelMemory weightless;
    weightless.multiple = 1;
    weightless.declared = {-1, -1, -1};
    TilePlan floor = plan_tile(resident_bytes(), grids, {weightless}, {1, 1, 1}, budget);
    floor.models_counted = false;
    if (!floor.fits) {
        // A budget of 0 cannot get here, as plan_tile then reports that the plan fits.
        log_tag("memory", "budget %s, predicted more than %s before any model", gb_text(budget).c_str(),
                gb_text(floor.predicted_bytes).c_str());
        return floor;
    }
    for (size_t m = 0; m < model_set.size(); ++m) models.push_back(model_memory(model_set[m], opts));
    // The library's first-use cost is already resident once any session
    // has been made in this process (the measurement makes some).
    if (inference_library_in_use())
        for (ModelMemory& m : models) m.first_use_bytes = 0;
    // Must come before the resident size is read again, or heap pages freed since the measurements
    // would count as still in use.
    release_free_heap();
    const TilePlan plan = plan_tile(resident_bytes(), grids, models, opts.patch, budget);
    log_tag("memory", "budget %s, predicted %s, patch %s", budget > 0 ? gb_text(budget).c_str() : "none",
            gb_text(plan.predicted_bytes).c_str(), tile_text(plan.tile).c_str());
    return plan;
}

void require_fit(const TilePlan& plan, const Opts& opts) {
    if (plan.fits) return;
    const std::string need = plan.models_counted ? "about " + gb_text(plan.predicted_bytes) +
                                                       " even with the smallest tile (" + tile_text(plan.tile) + ")"
                                                 : "more than " + gb_text(plan.predicted_bytes) + " before any model runs";
    throw InputError("memory", "the call needs " + need + ", more than its memory budget of " +
                                   gb_text(opts.max_memory_mib * kMib) +
                                   (opts.max_memory_given ? "" : " (80 % of what this process may use)") +
                                   "; raise opts.max_memory (korvane-seg --max-memory) or run where more memory is "
                                   "free, or use a coarser opts.spacing");
}

int64_t memory_request_mib(int64_t predicted_bytes) {
    // Both divisions round up: 1000 MiB predicted gives 1250, then 1280, and 80 % of that is 1024,
    // which still holds the prediction.
    const int64_t needed = (predicted_bytes * 100 / 80 + kMib - 1) / kMib;
    return (needed + 255) / 256 * 256;
}

}  // namespace korv
