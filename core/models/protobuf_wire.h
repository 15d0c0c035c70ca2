// The protobuf wire format as ONNX files use it: fields read one at a time
// from a byte range, without a protobuf library.
//
// A message is a sequence of fields, each a varint tag (field number << 3 |
// wire type) followed by a varint (type 0), 8 bytes (type 1), a varint
// length and that many bytes (type 2) or 4 bytes (type 5). ONNX uses no
// other wire types, so the deprecated groups (3, 4) and the undefined 6
// and 7 count as damage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korv {

enum class WireDamage { none, cut_short, not_protobuf };

constexpr uint64_t kWireVarint = 0, kWireFixed64 = 1, kWireLengthDelimited = 2, kWireFixed32 = 5;

struct WireField {
    uint64_t number = 0;
    uint64_t wire_type = 0;
    uint64_t value = 0;             // varint: its value
    const uint8_t* body = nullptr;  // length-delimited: its bytes; fixed32/64: the 4 or 8 bytes
    size_t body_size = 0;
};

// Reads a varint at `p` (at most ten bytes) and advances `p` past it.
WireDamage read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& value);

// Reads the field at `p` and advances `p` past it; a length-delimited
// field's bytes are checked to lie inside [p, end), not parsed. Reads only
// inside [p, end).
WireDamage read_field(const uint8_t*& p, const uint8_t* end, WireField& field);

}  // namespace korv
