/*
 * Loads model files into memory and takes the hash, the metadata texts and the constant channels
 * of each from that one buffer. A list of paths becomes a list of shared pointers, where a
 * repeated path points to the same object. Metadata texts are stored raw; spatial_multiple is
 * parsed at each call, so a bad value throws there and not while reading.
 */
#include "core/models/model_set.h"

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/files/regular_file.h"
#include "core/files/sha256.h"
#include "core/models/constant_scores.h"
#include "core/models/onnx_structure.h"
#include "core/models/weights.h"

namespace korv {
namespace {

std::optional<std::string> entry(const std::map<std::string, std::string>& metadata, const char* key) {
    const auto at = metadata.find(key);
    if (at == metadata.end()) return std::nullopt;
    return at->second;
}

}  // namespace

ModelFile ModelFile::read(const std::string& path) {
    FileBytes file = read_regular_file(path, max_model_bytes(), true);
    if (!file.problem.empty()) throw std::runtime_error("cannot read model file " + path);
    return ModelFile(path, std::move(file.bytes));
}

ModelFile::ModelFile(std::string path, std::string bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {
    // Works on bytes_, since the parameter bytes has been moved from by now.
    sha256_ = sha256_hex(bytes_);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes_.data());
    // Damaged metadata count as no entries, so the three optionals stay empty and construction
    // goes on.
    const std::map<std::string, std::string> metadata = onnx_metadata(data, bytes_.size()).value_or(
        std::map<std::string, std::string>());
    spacing_mm_ = entry(metadata, "spacing_mm");
    refinement_ = entry(metadata, "intensity_refinement");
    spatial_multiple_ = entry(metadata, "spatial_multiple");
    constant_channels_ = constant_score_channels(data, bytes_.size());
}

std::optional<int64_t> ModelFile::spatial_multiple() const {
    if (!spatial_multiple_) return std::nullopt;
    const std::string& text = *spatial_multiple_;
    char* end = nullptr;
    const long long m = std::strtoll(text.c_str(), &end, 10);
    // An overflowing number is clamped by strtoll to the limits of long long, so the range test
    // refuses it too. "16x" leaves end at the x and is refused.
    if (text.empty() || *end != '\0' || m < 1 || m > 1024)
        throw std::runtime_error("ORT: " + path_ + " has metadata spatial_multiple='" + text +
                                 "'; it must be an integer from 1 to 1024");
    return m;
}

ModelSet ModelSet::read(const std::vector<std::string>& paths) {
    ModelSet set;
    std::map<std::string, std::shared_ptr<const ModelFile>> by_path;
    for (const std::string& path : paths) {
        // A reference into the map: a new path gives a null slot that the next line fills, so for
        // a, b, a the third entry finds the first and the file is read twice in total, not three
        // times.
        std::shared_ptr<const ModelFile>& member = by_path[path];
        if (!member) member = std::make_shared<const ModelFile>(ModelFile::read(path));
        set.members_.push_back(member);
    }
    return set;
}

std::vector<std::string> ModelSet::paths() const {
    std::vector<std::string> out;
    for (const auto& m : members_) out.push_back(m->path());
    return out;
}

int64_t ModelSet::held_bytes() const {
    // Keyed by address, so a (100 bytes), b (40), a again gives 140.
    std::map<const ModelFile*, int64_t> distinct;
    for (const auto& m : members_) distinct[m.get()] = static_cast<int64_t>(m->bytes().size());
    int64_t total = 0;
    for (const auto& [member, n_bytes] : distinct) total += n_bytes;
    return total;
}

}  // namespace korv
