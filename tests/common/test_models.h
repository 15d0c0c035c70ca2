// Paths of the generated ONNX test models (scripts/make_test_models.py).
#pragma once

#include <string>

namespace korv_test {

inline std::string model_path(const std::string& name) { return std::string(KORV_TEST_MODEL_DIR) + "/" + name; }

}  // namespace korv_test
