// The volume table of a whole study: one row per image with millilitres per
// output class, intracranial and brain volume, and flags for results that
// look implausible, so that a reader of thousands of rows finds the few
// worth a look. Each image's row is also kept in a file of its own beside
// its outputs, from which any run (or the last step of a cluster workflow)
// assembles the table without segmenting anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "study/label_measures.h"
#include "study/tissue_legend.h"

namespace korv {

// Bounds of a plausible adult brain (grey plus white matter), and the least
// share of that volume each of grey and white matter should have.
constexpr double kBrainMinMl = 700.0;
constexpr double kBrainMaxMl = 2200.0;
constexpr double kTissueMinShare = 0.10;
// Tissue on the border counts when it is more than a sliver: a whole head
// cut below the cerebellum has a few neck voxels labelled grey matter on
// its bottom slice, a brain cut off by the field of view has millilitres.
constexpr double kBorderMinMl = 1.0;
constexpr double kBorderMinBrainShare = 0.005;
// Bone and soft tissue labelled inside a skull-stripped input: a few voxels
// at its edge are partial volume, more is skull found inside the brain.
constexpr double kNonbrainInsideMaxMl = 5.0;

struct StudyRow {
    std::string participant;   // "sub-01"
    std::string session;       // "ses-1", or empty
    std::string image;         // the input, relative to the dataset
    std::string picture;       // the QC PNG, relative to the output folder
    std::vector<double> ml;    // one per output class: its voxels in the labels, in ml
    double intracranial_ml = 0.0;
    double brain_ml = 0.0;
    std::vector<std::string> flags;  // short codes: "brain_volume", "low_wm", "border", "small_fov"
    std::vector<std::string> notes;  // one sentence per flag
    // "ok", or "failed" with the error's sentence; a failed image has no
    // volumes (`ml` empty) and no picture.
    std::string status = "ok";
    std::string error;
    // With --tpm: each class's summed probabilities, in ml; else empty.
    std::vector<double> prob_ml;
    bool failed() const { return status == "failed"; }
};

// The row of an image that could not be segmented: it stays in the table
// and on the page, so that a study sees what it lacks and why.
StudyRow failed_row(const std::string& participant, const std::string& session, const std::string& image,
                    const std::string& error);

// Sums the tissues and sets the flags, each note saying what it measured:
// "border" when the brain or CSF on the outermost voxel layer exceeds
// kBorderMinMl or kBorderMinBrainShare of the brain (a brain cut off by the
// field of view, or a segmentation that leaked); "nonbrain_in_brain" when a
// skull-stripped input has more than kNonbrainInsideMaxMl of bone and soft
// tissue labelled inside it; and the input checks of core/image/input_checks.h
// ("small_fov", "anisotropic", "not_t1_contrast").
void assess(StudyRow& row, const std::vector<ClassInfo>& legend, const LabelMeasures& measures);

// The header line (without line break) for `legend`, without the columns
// of summed probabilities: what tells tables of other classes apart.
std::string study_header(const std::vector<ClassInfo>& legend);
// Header line, then one line per row; fields are tab-separated and never
// hold tabs or line breaks (those in names become spaces). When any row has
// summed probabilities, the header gets "<class>_prob_ml" columns after
// "brain_ml" (empty cells in rows without them).
std::string study_tsv(const std::vector<StudyRow>& rows, const std::vector<ClassInfo>& legend);

// Reads back a file written by study_tsv: its header as study_header gives
// it (without the probability columns) and its rows. A table of an older
// korvane without the status and error columns reads as all "ok", under the
// header of today. Throws std::runtime_error when the text is not such a table.
struct StudyTable {
    std::string header;
    std::vector<StudyRow> rows;
};
StudyTable parse_study_tsv(const std::string& text);

}  // namespace korv
