#include "core/onnx_structure.h"

#include <string>

namespace korv {
namespace {

enum class Damage { none, cut_short, not_protobuf };

// Reads a varint at `p` (at most ten bytes) and advances `p` past it.
Damage read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
        if (p == end) return Damage::cut_short;
        const uint8_t byte = *p++;
        value |= uint64_t(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) return Damage::none;
    }
    return Damage::not_protobuf;
}

constexpr uint64_t kIrVersion = 1, kGraph = 7, kOpsetImport = 8;
constexpr uint64_t kMaxFieldNumber = (uint64_t(1) << 29) - 1;

struct Seen {
    bool ir_version = false, graph = false, opset_import = false;
};

// Walks the fields of one message in [p, end). The graph is walked too when
// `top` (it is the top-level ModelProto); other submessages, strings and
// tensor bytes are only skipped, since their content is not protobuf
// structure we could tell from bytes.
Damage walk_message(const uint8_t* p, const uint8_t* end, bool top, Seen& seen) {
    while (p < end) {
        uint64_t tag = 0;
        if (Damage d = read_varint(p, end, tag); d != Damage::none) return d;
        const uint64_t field = tag >> 3;
        if (field == 0 || field > kMaxFieldNumber) return Damage::not_protobuf;
        const size_t left = static_cast<size_t>(end - p);
        switch (tag & 7) {
            case 0: {
                uint64_t value = 0;
                if (Damage d = read_varint(p, end, value); d != Damage::none) return d;
                if (top && field == kIrVersion) seen.ir_version = true;
                break;
            }
            case 1:
                if (left < 8) return Damage::cut_short;
                p += 8;
                break;
            case 5:
                if (left < 4) return Damage::cut_short;
                p += 4;
                break;
            case 2: {
                uint64_t len = 0;
                if (Damage d = read_varint(p, end, len); d != Damage::none) return d;
                if (len > static_cast<uint64_t>(end - p)) return Damage::cut_short;
                const uint8_t* body_end = p + len;
                if (top && field == kGraph) {
                    Seen inner;
                    if (Damage d = walk_message(p, body_end, false, inner); d != Damage::none) {
                        // Inside a complete graph field, bytes that run
                        // past their own bounds are damage, not a cut.
                        return Damage::not_protobuf;
                    }
                    seen.graph = true;
                }
                if (top && field == kOpsetImport) seen.opset_import = true;
                p = body_end;
                break;
            }
            default:
                return Damage::not_protobuf;
        }
    }
    return Damage::none;
}

// The first bytes, up to a line break, as printable text: other bytes as
// \xHH. Example: "<!DOCTYPE html>\n<html>" -> "<!DOCTYPE html>".
std::string preview(const uint8_t* data, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size && i < 24; ++i) {
        const uint8_t c = data[i];
        if (c == '\n' || c == '\r') break;
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string onnx_model_defect(const uint8_t* data, size_t size) {
    if (size == 0) return "an empty file";
    Seen seen;
    const Damage damage = walk_message(data, data + size, true, seen);
    const std::string nbytes = std::to_string(size) + " bytes";
    // Every ONNX writer puts ir_version first, so a file that starts with
    // its tag (0x08) and then runs out is a model cut short.
    if (damage == Damage::cut_short && data[0] == 0x08)
        return nbytes + " of an ONNX model cut short (a field runs past the end)";
    if (damage != Damage::none) return nbytes + " starting with '" + preview(data, size) + "'";
    if (!seen.graph) return nbytes + " of protobuf data without a graph";
    if (!seen.ir_version) return nbytes + " of protobuf data without an ir_version";
    if (!seen.opset_import) return nbytes + " of protobuf data without an opset_import";
    return std::string();
}

}  // namespace korv
