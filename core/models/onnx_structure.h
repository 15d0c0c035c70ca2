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
#include <map>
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

// Every metadata entry of the model (ModelProto field 14, metadata_props:
// entries of key 1 and value 2, both strings), key to value, without
// creating an ONNX Runtime session; when several entries carry a key, the
// last, as in ONNX Runtime's metadata map. nullopt when the fields of the
// ModelProto or of any metadata entry are damaged (a field that runs past
// the end, a string field of another wire type, ...): a file cut short
// declares nothing. Reads only inside [data, data + size); never throws.
std::optional<std::map<std::string, std::string>> onnx_metadata(const uint8_t* data, size_t size);

// The value of the metadata entry `key`, as onnx_metadata reads it; empty
// when no entry carries it or the metadata are damaged.
// Example: the metadata {"spacing_mm": "1"} gives "1" for "spacing_mm".
std::optional<std::string> onnx_metadata_value(const uint8_t* data, size_t size, const std::string& key);

}  // namespace korv
