// What produced each output: the JSON sidecar of a segmentation (program
// version, model files with their SHA-256, every option, the input with its
// SHA-256, start time and duration) and the dataset_description.json of the
// derivatives folder.
//
// A rerun decides from the sidecar whether an image is done: the sidecar
// holds a digest of everything that decides the voxels written (input bytes,
// model bytes, and the options that change results, but not threads or
// console settings), and an image whose sidecar holds the digest of this run
// is not segmented again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/options/options.h"

namespace korv {

struct FileDigest {
    std::string path;
    std::string sha256;
};

struct Provenance {
    std::vector<FileDigest> models;
    FileDigest input;
    std::string source;             // BIDS URI of the input: "bids:raw:sub-01/anat/sub-01_T1w.nii.gz"
    std::optional<int64_t> volume;  // of a 4-D input
    std::string started_utc;        // "2026-12-15T11:02:03Z"
    double duration_s = 0.0;
    std::string settings_sha256;    // from settings_digest
    // The tile the networks ran with: Options.Patch after --lowmem's preset,
    // the memory budget's choice and the shrinking for small images. It
    // changes the labels (another tile, other context and blending), so it
    // is recorded whatever decided it. Zeros (JSON null): no network ran.
    std::array<int64_t, 3> tile{};
    // The files the sidecar vouches for, each with the path relative to
    // the output folder: a later run trusts them only while they match.
    std::vector<FileDigest> outputs;
};

// The digest that tells a finished image from one to redo.
std::string settings_digest(const Opts& opts, const std::vector<FileDigest>& models, const FileDigest& input,
                            std::optional<int64_t> volume);

// Every option as a JSON object ("Compute", "Spacing", ...), pretty-printed
// at the given indentation.
std::string options_json(const Opts& opts, const std::string& indent);

std::string sidecar_json(const Opts& opts, const Provenance& p);

// The sidecar of the bias-corrected image (_desc-preproc_T1w.json): what
// was done, from which input (Sources, Input), by which models, whether the
// input held only a brain, and the field's scale in mm.
std::string preproc_sidecar_json(const Provenance& p, bool skull_stripped, double bias_mm);

// `source_url` ("file:///data/study") is also the "raw" of the sidecars'
// "bids:raw:..." sources.
std::string dataset_description_json(const std::string& source_url);

// "2026-12-15T11:02:03Z" for the current time.
std::string utc_now();

// A JSON string literal with the quotes.
std::string json_string(const std::string& text);

}  // namespace korv
