#include "core/models/onnx_structure.h"

#include "core/models/protobuf_wire.h"

#include <iterator>
#include <string>
#include <utility>

namespace korv {
namespace {

constexpr uint64_t kIrVersion = 1, kGraph = 7, kOpsetImport = 8, kMetadataProps = 14;
constexpr uint64_t kEntryKey = 1, kEntryValue = 2;  // of a StringStringEntryProto

struct Seen {
    bool ir_version = false, graph = false, opset_import = false;
};

// Walks the fields of one message in [p, end). The graph is walked too when
// `top` (it is the top-level ModelProto); other submessages, strings and
// tensor bytes are only skipped, since their content is not protobuf
// structure we could tell from bytes.
WireDamage walk_message(const uint8_t* p, const uint8_t* end, bool top, Seen& seen) {
    while (p < end) {
        WireField field;
        if (WireDamage d = read_field(p, end, field); d != WireDamage::none) return d;
        if (!top) continue;
        if (field.number == kIrVersion && field.wire_type == kWireVarint) seen.ir_version = true;
        if (field.number == kOpsetImport && field.wire_type == kWireLengthDelimited) seen.opset_import = true;
        if (field.number == kGraph && field.wire_type == kWireLengthDelimited) {
            Seen inner;
            // Inside a complete graph field, bytes that run past their own
            // bounds are damage, not a cut.
            if (walk_message(field.body, field.body + field.body_size, false, inner) != WireDamage::none)
                return WireDamage::not_protobuf;
            seen.graph = true;
        }
    }
    return WireDamage::none;
}

// The key and value of one StringStringEntryProto; nullopt when its bytes
// are damaged. Absent strings are empty, as protobuf reads them.
std::optional<std::pair<std::string, std::string>> read_entry(const uint8_t* p, const uint8_t* end) {
    std::pair<std::string, std::string> entry;
    while (p < end) {
        WireField field;
        if (read_field(p, end, field) != WireDamage::none) return std::nullopt;
        if (field.number != kEntryKey && field.number != kEntryValue) continue;
        if (field.wire_type != kWireLengthDelimited) return std::nullopt;
        std::string& text = field.number == kEntryKey ? entry.first : entry.second;
        text.assign(reinterpret_cast<const char*>(field.body), field.body_size);
    }
    return entry;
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
    const WireDamage damage = walk_message(data, data + size, true, seen);
    const std::string nbytes = std::to_string(size) + " bytes";
    // Every ONNX writer puts ir_version first, so a file that starts with
    // its tag (0x08) and then runs out is a model cut short.
    if (damage == WireDamage::cut_short && data[0] == 0x08)
        return nbytes + " of an ONNX model cut short (a field runs past the end)";
    if (damage != WireDamage::none) return nbytes + " starting with '" + preview(data, size) + "'";
    if (!seen.graph) return nbytes + " of protobuf data without a graph";
    if (!seen.ir_version) return nbytes + " of protobuf data without an ir_version";
    if (!seen.opset_import) return nbytes + " of protobuf data without an opset_import";
    return std::string();
}

std::optional<std::map<std::string, std::string>> onnx_metadata(const uint8_t* data, size_t size) {
    std::map<std::string, std::string> entries;
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    while (p < end) {
        WireField field;
        if (read_field(p, end, field) != WireDamage::none) return std::nullopt;
        if (field.number != kMetadataProps) continue;
        if (field.wire_type != kWireLengthDelimited) return std::nullopt;
        std::optional<std::pair<std::string, std::string>> entry =
            read_entry(field.body, field.body + field.body_size);
        if (!entry) return std::nullopt;
        entries[entry->first] = std::move(entry->second);
    }
    return entries;
}

std::optional<std::string> onnx_metadata_value(const uint8_t* data, size_t size, const std::string& key) {
    const std::optional<std::map<std::string, std::string>> entries = onnx_metadata(data, size);
    if (!entries) return std::nullopt;
    const auto at = entries->find(key);
    if (at == entries->end()) return std::nullopt;
    return at->second;
}

}  // namespace korv
