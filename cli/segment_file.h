// One NIfTI input through the same stages, in the same order, as one call of
// the host module: resource probe, canonical image, non-finite voxels to
// zero, pipeline, labels or probability maps. The result is written in the
// input's grid (native mode) or on the canonical grid at the inference
// spacing with its affine R' (upsampled mode).
#pragma once

#include <string>
#include <vector>

#include "core/options.h"

namespace korv {

// `opts` is taken by value: the probe's presets and thread count belong to
// this input alone, as they belong to one host call. `model_paths` are
// resolved files. Returns the millilitres of every output class; throws on
// any failure, leaving `output` untouched.
std::vector<double> segment_file(const std::string& input, const std::string& output,
                                 const std::vector<std::string>& model_paths, Opts opts);

}  // namespace korv
