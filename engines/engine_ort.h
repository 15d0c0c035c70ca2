// Internals of the ONNX Runtime engine that tests reach directly. The engine
// itself is created through make_engine (core/inference/engine.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/inference/engine.h"

namespace korv {
namespace detail {

// CUDA provider options (key, value) that `tuning` asks for, in the order
// they are applied and logged. Only values that differ from the provider's
// defaults appear, so a default EngineTuning gives an empty list.
std::vector<std::pair<std::string, std::string>> cuda_tuning_options(const EngineTuning& tuning);

}  // namespace detail
}  // namespace korv
