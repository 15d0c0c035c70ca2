// The tissue networks that ship with korvane, and when they stand in for the
// published default model.
//
// The shipped folder holds the ensemble korvane was trained with (every
// *.onnx file in it, in name order). It is found without any set-up:
//   1. KORVANE_MODELS_DIR when set and not empty (then only there);
//   2. relative to the binary that holds this code (the MEX module or
//      korvane-seg, found with dladdr): ../../models, which is the repo's
//      models/ for build/octave/korvane.mex and build/bin/korvane-seg, then
//      ../share/korvane/models for an installed prefix/bin/korvane-seg;
//   3. the models/ folder of the source tree the binary was compiled from.
//
// Stand-in rule: a call with no models asks for the published default. When
// no weights server is configured (KORVANE_WEIGHTS_BASE_URL unset or empty)
// and that name is not in the model cache, nothing could ever provide it, so
// the shipped ensemble is used instead and a "models" console line says so.
// A configured server or a cached default keeps the published behaviour.
#pragma once

#include <string>
#include <vector>

#include "core/models/weights.h"

namespace korv {

// Name of the published default model.
inline constexpr const char* kDefaultModelName = "fold_0_fp16.onnx";

// Folder of the shipped ensemble per the search order above, or empty when
// none holds a *.onnx file.
std::string shipped_models_dir();

// The *.onnx files of `dir`, sorted by name; empty when there are none or
// `dir` cannot be listed.
std::vector<std::string> onnx_files_in(const std::string& dir);

// The shipped ensemble when the stand-in rule applies to a call with no
// models, else an empty list: the caller then resolves the published
// default as usual. Quiet, for texts that say what a call would run.
std::vector<std::string> shipped_stand_in_files(WeightVariant variant);

// The same, logging which folder it took: for the call that runs them.
std::vector<std::string> shipped_stand_in(WeightVariant variant);

}  // namespace korv
