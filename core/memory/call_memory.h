// The memory plan of one call: its grids, the models' working memory, the
// budget and the resident size now, put together by plan_tile
// (core/memory/memory_plan.h); the [memory] console line; and the refusal of a
// call that cannot fit.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/memory/memory_plan.h"
#include "core/models/model_set.h"
#include "core/options/options.h"

namespace korv {

// The grids of a call on a canonical image of extents D with voxel sizes
// `voxel_mm` {z, y, x} whose non-zero box has extents `crop`.
CallGrids call_grids(const Extents& D, const Extents& crop, const std::array<float, 3>& voxel_mm, const Opts& opts);

// Measures (or reads from the cache) every model and plans the tile for
// opts.patch within opts.max_memory_mib (none when 0). Prints
// "[memory]  budget 3.0 GB, predicted 2.7 GB, patch 128x128x128". The
// bytes the set holds (ModelSet::held_bytes) live through the whole call:
// they are part of the resident size the plan starts from, which is read
// while the set exists, and are not counted a second time.
TilePlan plan_call_memory(const CallGrids& grids, const ModelSet& models, const Opts& opts);

// Throws InputError("memory", ...) when the plan does not fit, naming the
// budget, the need and what to change.
void require_fit(const TilePlan& plan, const Opts& opts);

// The memory to ask a scheduler for so that a call predicted at
// `predicted_bytes` fits the default budget: the prediction over the
// budget's share, rounded up to 256 MiB. In MiB.
int64_t memory_request_mib(int64_t predicted_bytes);

std::string tile_text(const std::array<int64_t, 3>& tile);  // "128x128x96"

}  // namespace korv
