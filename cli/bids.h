// A BIDS dataset as korvane-seg reads it, and the derivatives folder it
// writes. Inputs are the T1-weighted images sub-<label>/[ses-<label>/]anat/
// sub-<label>[_ses-<label>][_...]_T1w.nii[.gz]; each output keeps the
// input's entities and replaces the suffix:
//   sub-01/ses-1/anat/sub-01_ses-1_T1w.nii.gz ->
//   sub-01/ses-1/anat/sub-01_ses-1_dseg.nii.gz, ..._dseg.json,
//   ..._label-GM_probseg.nii.gz (with --tpm), ..._volumes.tsv and
//   sub-01/figures/sub-01_ses-1_dseg.png.
#pragma once

#include <string>
#include <vector>

#include "cli/tissue_legend.h"

namespace korv {

struct BidsImage {
    std::string path;         // as found under the dataset folder given
    std::string relative;     // "sub-01/ses-1/anat/sub-01_ses-1_T1w.nii.gz"
    std::string participant;  // "sub-01"
    std::string session;      // "ses-1", or empty
    std::string stem;         // "sub-01_ses-1": the file name without "_T1w.nii[.gz]"
};

// Images in path order. `participants` and `sessions` (with or without their
// "sub-"/"ses-" prefix) narrow the search when not empty. Throws
// std::runtime_error when `dataset` is not a folder.
std::vector<BidsImage> find_bids_images(const std::string& dataset, const std::vector<std::string>& participants,
                                        const std::vector<std::string>& sessions);

// Keeps the images named in `wanted` (paths relative to the dataset, or
// paths to the files themselves). Throws UsageError for a name that is not
// one of `images`.
std::vector<BidsImage> pick_images(const std::vector<BidsImage>& images, const std::string& dataset,
                                   const std::vector<std::string>& wanted);

struct BidsOutputs {
    std::string folder;                  // .../sub-01/[ses-1/]anat
    std::string dseg;                    // labels
    std::vector<std::string> probseg;    // one per class with --tpm, else empty
    std::string sidecar;                 // JSON, written last: its presence marks the image done
    std::string row;                     // the image's line of the study table
    std::string picture;                 // QC PNG
    std::string picture_relative;        // the PNG relative to the output folder
    std::vector<std::string> all() const;  // every file above
};

BidsOutputs bids_outputs(const BidsImage& image, const std::string& out_root, const std::vector<ClassInfo>& legend,
                         bool tpm);

}  // namespace korv
