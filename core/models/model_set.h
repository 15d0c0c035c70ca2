// The model files of a call, each read once, and everything the system
// takes from them: their bytes (the inference sessions are built from
// these, not from the files), the SHA-256 of those bytes (what a sidecar
// records and the memory cache is keyed by), the metadata entries the
// models declare and the score channels they pin to one value.
//
// Reading once is what makes the record true: a file replaced on disk
// after the set was read is neither run nor recorded, and a set outlives
// its files (they may be deleted once it exists). A BIDS run reads one set
// and segments every image with it.
// The exception is a model whose tensors live in files beside it (ONNX
// external data): those the inference library reads from the model's
// folder whenever a session is built; they are neither held nor hashed.
//
// Memory: a set holds every member's bytes for its lifetime, about the
// files' total size (each distinct path is held once, however often the
// list names it). Neither a set nor a member can be copied, so no second
// copy of the bytes exists beside it; an inference session built from the
// bytes keeps what ONNX Runtime keeps of its own. The memory plan counts
// the held bytes with the resident size of the process
// (core/memory/call_memory.h).
//
// Thread safety: a set is read-only once made; members are shared
// read-only between the set's entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korv {

class ModelFile {
public:
    // The file at `path` as a member: read whole (a regular file, links
    // followed, of at most max_model_bytes(), core/models/weights.h).
    // Throws std::runtime_error("cannot read model file PATH") when it
    // cannot be.
    static ModelFile read(const std::string& path);

    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;
    ModelFile(ModelFile&&) = default;
    ModelFile& operator=(ModelFile&&) = default;

    const std::string& path() const { return path_; }  // as resolved; for messages
    const std::string& bytes() const { return bytes_; }
    const std::string& sha256() const { return sha256_; }  // lower-case hex of bytes()

    // What the model's ONNX metadata declares, as it states it: the entry
    // "spacing_mm" (core/models/model_spacing.h) and the entry
    // "intensity_refinement" (core/inference/intensity_refinement.h); empty
    // when the model has no such entry.
    const std::optional<std::string>& declared_spacing() const { return spacing_mm_; }
    const std::optional<std::string>& declared_refinement() const { return refinement_; }

    // The multiple that free input extents must keep, from the metadata
    // entry "spatial_multiple"; empty when the model states none. Throws
    // std::runtime_error("ORT: PATH has metadata spatial_multiple='TEXT';
    // it must be an integer from 1 to 1024") for any other statement.
    std::optional<int64_t> spatial_multiple() const;

    // Per output channel, the value it holds at every voxel, or nullopt
    // where it varies; empty when nothing is known to be constant
    // (constant_score_channels, core/models/constant_scores.h).
    const std::vector<std::optional<float>>& constant_channels() const { return constant_channels_; }

private:
    ModelFile(std::string path, std::string bytes);

    std::string path_;
    std::string bytes_;
    std::string sha256_;
    std::optional<std::string> spacing_mm_;
    std::optional<std::string> refinement_;
    std::optional<std::string> spatial_multiple_;
    std::vector<std::optional<float>> constant_channels_;
};

class ModelSet {
public:
    ModelSet() = default;
    // Every file of `paths` (resolved files, resolve_models in
    // core/segment/pipeline.h), in their order, each distinct path read
    // once. Throws what ModelFile::read throws.
    static ModelSet read(const std::vector<std::string>& paths);

    ModelSet(const ModelSet&) = delete;
    ModelSet& operator=(const ModelSet&) = delete;
    ModelSet(ModelSet&&) = default;
    ModelSet& operator=(ModelSet&&) = default;

    size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    const ModelFile& operator[](size_t i) const { return *members_[i]; }
    std::vector<std::string> paths() const;
    // The bytes the set holds: each distinct member once.
    int64_t held_bytes() const;

private:
    std::vector<std::shared_ptr<const ModelFile>> members_;
};

}  // namespace korv
