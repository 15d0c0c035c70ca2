// What a segmentation's sidecar on disk vouches for, read back for the
// rerun decision. The sidecar is parsed as JSON and judged by its fields,
// so one that another tool re-indented or whose keys it reordered still
// counts; anything that is not such a sidecar is no record at all, and the
// image is redone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "study/provenance.h"

namespace korv {

struct SidecarRecord {
    std::string settings_sha256;     // "SettingsSHA256"
    std::vector<FileDigest> outputs;  // "Outputs": {"Path", "SHA256"} each
    // What made the labels, to tell a study table of one kind from a mix:
    // the models' SHA-256 in their order ("Models") and the voxel size the
    // networks ran at ("Options": "Spacing", as its JSON text: "3",
    // "[1, 1, 1.5]"). Empty when the sidecar does not say.
    std::vector<std::string> model_sha256;
    std::string spacing;
};

// The record of `path`; nothing when it is not a regular file, is larger
// than a sidecar can be, cannot be read, or its text is no record
// (parse_sidecar_record).
std::optional<SidecarRecord> read_sidecar_record(const std::string& path);

// The record of a sidecar's text; nothing when it is not JSON, or lacks
// "SettingsSHA256" or "Outputs" or gives them another type.
std::optional<SidecarRecord> parse_sidecar_record(const std::string& text);

}  // namespace korv
