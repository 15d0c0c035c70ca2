// korvane-seg --estimate: the memory plan of each input without the work,
// for a scheduler's memory request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/model_set.h"
#include "core/options/options.h"

namespace korv {

// Reads the input, crops it and plans the call as the pipeline would
// (measuring the models when their memory is not cached). Without a given
// budget the plan is for the requested (or default) patch, which is what a
// call with enough memory runs. Returns the predicted peak of the whole
// process in bytes; prints
//   INPUT  peak 2.8 GB at patch 192x192x192  request 3584M
// on standard output, naming the input as `shown` when given. Throws what
// reading the input or a model throws, and what the run would throw
// (require_fit) when the given budget fits no tile.
int64_t estimate_file(const std::string& input, const ModelSet& models, Opts opts,
                      std::optional<int64_t> volume, const std::string& shown = "");

}  // namespace korv
