// A BIDS dataset as korvane-seg reads it, and the derivatives folder it
// writes. Inputs are the T1-weighted images sub-<label>/[ses-<label>/]anat/
// sub-<label>[_ses-<label>][_...]_T1w.nii[.gz]; each output keeps the
// input's entities and replaces the suffix:
//   sub-01/ses-1/anat/sub-01_ses-1_T1w.nii.gz ->
//   sub-01/ses-1/anat/sub-01_ses-1_dseg.nii.gz, ..._dseg.json,
//   ..._desc-brain_mask.nii.gz,
//   ..._label-GM_probseg.nii.gz (with --tpm),
//   ..._desc-preproc_T1w.nii.gz and .json (with --bias-corrected), ..._volumes.tsv and
//   sub-01/figures/sub-01_ses-1_dseg.png.
#pragma once

#include <string>
#include <vector>

#include "study/tissue_legend.h"

namespace korv {

struct BidsImage {
    std::string path;         // as found under the dataset folder given
    std::string relative;     // "sub-01/ses-1/anat/sub-01_ses-1_T1w.nii.gz"
    std::string participant;  // "sub-01"
    std::string session;      // "ses-1", or empty
    std::string stem;         // "sub-01_ses-1": the file name without "_T1w.nii[.gz]"
};

// What the dataset holds that looks like an input but cannot be one: a
// sentence saying why, and the dataset paths it is about (for picking).
struct BidsRefusal {
    std::vector<std::string> paths;
    std::string message;
};

struct BidsScan {
    std::vector<BidsImage> images;      // in path order
    std::vector<BidsRefusal> refused;   // in path order
};

// The images of the dataset. `participants` and `sessions` (with or
// without their "sub-"/"ses-" prefix) narrow the search when not empty.
// Refused, and never among `images`: a T1w name that is not a regular file
// (a FIFO or device never ends, a dangling link has nothing), two files of
// one subject and session with one stem (they would write the same
// outputs), and a subject, session or anat folder that cannot be read
// (whatever it holds would be missing without a word). Throws
// std::runtime_error when `dataset` is not a folder, and StudyInputError naming
// them when labels of `participants` or `sessions` name no folder of the
// dataset (sessions: of the selected participants).
BidsScan find_bids_images(const std::string& dataset, const std::vector<std::string>& participants,
                          const std::vector<std::string>& sessions);

// Keeps the images named in `wanted` (paths relative to the dataset, or
// paths to the files themselves), and the refusals about them; with no
// names, everything. Throws StudyInputError for a name that is neither.
BidsScan pick_images(const BidsScan& scan, const std::string& dataset, const std::vector<std::string>& wanted);

// `name` for the console: control characters, C1 controls and bytes that
// are not UTF-8 become "\xNN", so a file name can neither move the cursor
// nor forge a line.
std::string printable(const std::string& name);

struct BidsOutputs {
    std::string folder;                  // .../sub-01/[ses-1/]anat
    std::string dseg;                    // labels
    std::string mask;                    // brain mask: ..._desc-brain_mask.nii.gz
    std::vector<std::string> probseg;    // one per class with --tpm, else empty
    // With --bias-corrected (else empty): ..._desc-preproc_T1w.nii.gz and
    // its sidecar ..._desc-preproc_T1w.json.
    std::string preproc;
    std::string preproc_sidecar;
    std::string sidecar;                 // JSON, written last: its presence marks the image done
    std::string row;                     // the image's line of the study table
    std::string picture;                 // QC PNG
    std::string picture_relative;        // the PNG relative to the output folder
    std::vector<std::string> all() const;  // every file above
};

// Throws StudyInputError when `out` is the dataset or inside it other than
// under its derivatives/ folder: outputs there would replace or sit among
// the raw files (dataset_description.json first of all).
void check_output_folder(const std::string& dataset, const std::string& out);

// Throws std::runtime_error naming the link when a folder between
// `out_root` and one of `files`, or the file itself, is a symbolic link:
// a link planted there would send the outputs anywhere. `out_root` itself
// may be one (a folder on another disk is the user's choice).
void refuse_links_below(const std::string& out_root, const std::vector<std::string>& files);

BidsOutputs bids_outputs(const BidsImage& image, const std::string& out_root, const std::vector<ClassInfo>& legend,
                         bool tpm, bool preproc = false);

}  // namespace korv
