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
};

// The record of `path`; nothing when it is not a regular file, is larger
// than a sidecar can be, cannot be read, is not JSON, or lacks one of the
// fields above or gives it another type.
std::optional<SidecarRecord> read_sidecar_record(const std::string& path);

}  // namespace korv
