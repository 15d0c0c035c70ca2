// Tissue volumes per output class, in millilitres, and their CSV table (one
// row per segmented input). The volume of a class is always its voxels in
// the label image times the voxel volume, with or without probability
// maps; with maps, each class's summed probabilities (partial-volume voxels
// counted in proportion) come as extra columns beside, never instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "study/tissue_legend.h"
#include "core/image/class_volumes.h"

namespace korv {

struct VolumeRow {
    std::string input;
    std::string output;
    std::vector<double> ml;       // one per output class, from the labels
    std::vector<double> prob_ml;  // with --tpm: summed probabilities, one per class; else empty
};

// Header "input,output," + one column per class, named as the study table
// names it (the legend's column stems: "gm_ml", ..., "background_ml" with
// the six-class mapping; for the 18 model classes the first class of each
// tissue by its tissue, "gm_ml", "bone_ml", and the others "class_K_ml");
// then "intracranial_ml" and "brain_ml" (tissue_sums of the label volumes,
// empty cells when the classes are not tissues); then, when any row has
// them, the summed probabilities as "<class>_prob_ml" ("gm_prob_ml", ...;
// empty cells in a row without). Fields holding a comma, quote or line
// break are quoted.
std::string volume_csv(const std::vector<VolumeRow>& rows, const std::vector<ClassInfo>& legend);

}  // namespace korv
