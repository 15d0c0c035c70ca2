// One NIfTI input through the same stages, in the same order, as one call of
// the host module: resource probe, canonical image, non-finite voxels to
// zero, pipeline, labels or probability maps. The result is written in the
// input's grid (native mode) or on the canonical grid at the inference
// spacing with its affine R' (upsampled mode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/options.h"

namespace korv {

// `opts` is taken by value: the probe's presets and thread count belong to
// this input alone, as they belong to one host call. `model_paths` are
// resolved files. `volume` chooses the volume of a 4-D input; without it
// volume 0 is read, with a warning when there are more. The output carries
// the input's space (codes, both forms, units, description). Returns the
// millilitres of every output class; throws on any failure, leaving
// `output` untouched.
std::vector<double> segment_file(const std::string& input, const std::string& output,
                                 const std::vector<std::string>& model_paths, Opts opts,
                                 std::optional<int64_t> volume = std::nullopt);

}  // namespace korv
