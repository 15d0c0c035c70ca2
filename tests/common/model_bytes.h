// Hand-built ONNX ModelProto bytes for the tests of model metadata.
#pragma once

#include <initializer_list>
#include <string>

namespace korv_test {

inline std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// A length-delimited field of at most 127 bytes.
inline std::string field(int number, const std::string& body) {
    return bytes_of({number << 3 | 2, static_cast<int>(body.size())}) + body;
}

// One metadata_props entry (ModelProto field 14: key 1, value 2).
inline std::string entry(const std::string& key, const std::string& value) {
    return field(14, field(1, key) + field(2, value));
}

// The smallest ModelProto onnx_model_defect accepts (ir_version 8, empty
// graph, empty opset_import), followed by `tail`.
inline std::string model_with(const std::string& tail) { return bytes_of({0x08, 8, 0x3a, 0, 0x42, 0}) + tail; }

}  // namespace korv_test
