// Where korvane-seg writes: output names derived from the inputs, and
// refusal of any plan that would overwrite an input or write one file twice.
// How it writes is core/files/temporary_file.h.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korv {

// Files as the system sees them: a path names one of them when it is the
// same file (device and inode: also through a link or a hard link), or
// when it spells the same place once links and ".." are resolved.
class FileSet {
public:
    explicit FileSet(const std::vector<std::string>& files);
    bool contains(const std::string& path) const;

private:
    std::set<std::string> paths_;
    std::set<std::pair<dev_t, ino_t>> ids_;
};

// The input's file name without ".nii", ".nii.gz" or a pair's ".hdr"/".img"
// (also with ".gz"; any letter case), plus
// "_labels.nii.gz" or "_tpm.nii.gz": "sub-01/T1w.nii.gz" -> "T1w_labels.nii.gz".
std::string output_name_for(const std::string& input, bool tpm);

// The brain mask written beside `output`: "_labels" or "_tpm" at the end
// of its name becomes "_brain_mask", else "_brain_mask" is added, before
// the ".nii" or ".nii.gz" it keeps: "out/T1w_labels.nii.gz" ->
// "out/T1w_brain_mask.nii.gz", "seg.nii" -> "seg_brain_mask.nii".
std::string mask_name_for(const std::string& output);

// The bias-corrected image written beside `output` with --bias-corrected,
// named as the mask is: "out/T1w_labels.nii.gz" ->
// "out/T1w_bias_corrected.nii.gz".
std::string bias_corrected_name_for(const std::string& output);

// One output path per input, in input order: `output` for a single input
// when given; else the derived name inside `outdir`, or beside the input
// when `outdir` is empty. Throws StudyInputError when an output or the mask
// beside it (mask_name_for), or with `bias_corrected` the corrected image
// (bias_corrected_name_for), would be an input (same file, also through
// links) or two of them would be one file.
std::vector<std::string> plan_outputs(const std::vector<std::string>& inputs, const std::string& output,
                                      const std::string& outdir, bool tpm, bool bias_corrected = false);

// Throws StudyInputError(message) when `path` names one of `files`.
void refuse_overwrite(const std::string& path, const std::vector<std::string>& files, const std::string& message);

}  // namespace korv
