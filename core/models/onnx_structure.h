// Structural check of an ONNX model file, and its metadata entries, without
// a protobuf library.
//
// A model file is one serialized ModelProto. Its wire format is a sequence
// of fields, each a varint tag (field number << 3 | wire type) followed by
// a varint (type 0), 8 bytes (type 1), a varint length and that many bytes
// (type 2) or 4 bytes (type 5). ONNX uses no other wire types, so the
// deprecated groups (3, 4) and the undefined 6 and 7 count as damage. This
// is what downloaded files are checked with before they enter the model
// cache: an HTML page starts with '<' (field 7, wire type 4) and fails at
// once, and a transfer cut short leaves the graph, which holds nearly all
// of the bytes, running past the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korv {

// Empty when `data` is a whole ModelProto: every byte belongs to a
// well-formed field (field number 1 .. 2^29 - 1, wire type 0, 1, 2 or 5,
// varints of at most ten bytes, length-delimited fields inside their
// message), the graph (field 7) parses the same way, and ir_version (1),
// graph (7) and opset_import (8) are there; ONNX Runtime loads no model
// without them. Otherwise a phrase saying what the bytes are, fit to follow
// "... sent " in a message: "an empty file", "120000 bytes of an ONNX model
// cut short (a field runs past the end)", "153 bytes starting with
// '<!DOCTYPE html>'", "40 bytes of protobuf data without a graph". Reads
// only inside [data, data + size); never throws.
std::string onnx_model_defect(const uint8_t* data, size_t size);

// The value of the model's metadata entry `key` (ModelProto field 14,
// metadata_props: entries of key 1 and value 2, both strings), without
// creating an ONNX Runtime session; when several entries carry the key,
// the last. Empty when no entry carries it, and when the fields of the
// ModelProto or of any metadata entry are damaged (a field that runs past
// the end, a string field of another wire type, ...): a file cut short
// declares nothing. Reads only inside [data, data + size); never throws.
// Example: the metadata {"spacing_mm": "1"} gives "1" for "spacing_mm".
std::optional<std::string> onnx_metadata_value(const uint8_t* data, size_t size, const std::string& key);

// The bytes of a model file; nullopt when it cannot be opened or is not a
// regular file of at most max_model_bytes() (core/models/weights.h).
std::optional<std::string> read_model_file(const std::string& model_path);

// onnx_metadata_value of a model file. Throws std::runtime_error("cannot
// read model file PATH") when it cannot be opened.
std::optional<std::string> model_file_metadata_value(const std::string& model_path, const std::string& key);

}  // namespace korv
