/*
 * Reads a JSON sidecar back into the few fields a rerun decision compares. The file is screened by
 * type and size before its text is loaded, then handed to the parser, which also works on text
 * alone. Settings digest and outputs are mandatory, and a defect in either voids the whole record,
 * while models and spacing are optional and simply stay empty.
 */
#include "study/sidecar_record.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace korv {
namespace {

// Sidecars are a few kilobytes; a file far beyond that is not one, and is
// not read into memory to find out.
constexpr uintmax_t kMaxSidecarNbytes = uintmax_t(1) << 20;

// The pointer refers into `object`, so it is valid only while that JSON value lives; callers copy
// the string. Null covers both a missing key and a value of another type.
const std::string* string_field(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<SidecarRecord> read_sidecar_record(const std::string& path) {
    std::error_code ec;
    // A pipe or device in the sidecar's place would never end.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    const uintmax_t nbytes = fs::file_size(path, ec);
    // A file of exactly 1048576 bytes is still accepted.
    if (ec || nbytes > kMaxSidecarNbytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return parse_sidecar_record(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

std::optional<SidecarRecord> parse_sidecar_record(const std::string& text) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;  // a parse failure is "discarded", not an object
    SidecarRecord record;
    const std::string* digest = string_field(doc, "SettingsSHA256");
    const auto outputs = doc.find("Outputs");
    if (!digest || outputs == doc.end() || !outputs->is_array()) return std::nullopt;
    record.settings_sha256 = *digest;
    for (const nlohmann::json& entry : *outputs) {
        const std::string* file = entry.is_object() ? string_field(entry, "Path") : nullptr;
        const std::string* sha256 = entry.is_object() ? string_field(entry, "SHA256") : nullptr;
        // One malformed entry rejects the record, since a shortened list would hide an output; an
        // empty array passes. Model entries below are treated more loosely, and bad ones are
        // skipped.
        if (!file || !sha256) return std::nullopt;
        record.outputs.push_back({*file, *sha256});
    }
    const auto models = doc.find("Models");
    if (models != doc.end() && models->is_array())
        for (const nlohmann::json& entry : *models)
            if (const std::string* sha256 = entry.is_object() ? string_field(entry, "SHA256") : nullptr)
                record.model_sha256.push_back(*sha256);
    const auto options = doc.find("Options");
    if (options != doc.end() && options->is_object()) {
        const auto spacing = options->find("Spacing");
        // dump() writes compact JSON, so the file's own whitespace has no effect: `[1, 1, 1.5]`
        // becomes "[1,1,1.5]".
        if (spacing != options->end()) record.spacing = spacing->dump();
    }
    return record;
}

}  // namespace korv
