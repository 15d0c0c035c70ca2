// What a model declares of the refinement of its brain-tissue scores by the
// image's own intensities: its ONNX metadata entry "intensity_refinement",
// for example
//     "classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2"
// (what the numbers do: core/inference/intensity_refinement.h), and what an
// ensemble of such declarations asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/model_set.h"

namespace korv {

// Classes a declaration may refine at most: the refinement keeps a voxel's
// class values on the stack, and a network of 64 tissue classes is far
// beyond any the module runs (18).
constexpr int kMaxRefinedClasses = 64;

// The first four members are stated by every declaration; the others
// keep these values when it leaves them out.
struct IntensityRefinement {
    std::vector<int> classes;  // score channels refined among themselves, two or more
    float sigma_mm = 0.0f;     // scale of the local mean of each class
    float weight = 0.0f;       // exponent of the likelihood against the prior
    int iterations = 0;        // EM steps
    float bias_mm = 0.0f;  // scale of the bias field; only with passes > 1
    int passes = 1;        // runs of the networks
    // One variance shared by the classes (variance=pooled) instead of one
    // each: two classes equally likely a priori then part at the midpoint
    // of their local means, so a voxel of two tissues goes to the one that
    // fills most of it. With a variance each, the class of wider spread
    // (CSF, whose voxels hold partial volume with the cortex) reaches past
    // the midpoint into the other.
    bool pooled_variance = false;
    // The power of its posterior with which a voxel enters a class's local
    // mean (purity=P). At 1 every voxel counts by its share, and the voxels
    // of two tissues, which in a 1 mm image are most of sulcal CSF's, pull
    // CSF's local mean towards grey matter's: the midpoint moves up and
    // cortex darker than it becomes CSF. At 8 a voxel the class holds at 0.9
    // counts 0.43, one it shares half and half 0.004: the means are those of
    // the voxels each tissue fills.
    int purity = 1;
};

// The refinement `text` states, or nullopt when it is not of the form
// "classes=A,B[,...] sigma_mm=S weight=W iterations=N [bias_mm=B passes=P]
// [variance=pooled|per_class] [purity=U]"
// (keys in any order, each once; 2 to 64 classes, distinct and >= 0;
// 2 <= S <= 100, 0.05 <= W <= 4, 10 <= B <= 200; 1 <= N <= 10;
// 1 <= P <= 4; 1 <= U <= 16). A number outside its range is also named in `problem`
// (when given): "weight=10000 is outside 0.05 to 4".
std::optional<IntensityRefinement> parse_intensity_refinement(const std::string& text,
                                                              std::string* problem = nullptr);

// What an ensemble asks for: when every model declares the same text, its
// refinement (with the console line "[refine] ..."); when none does,
// nullopt silently; otherwise (models differ, a text that does not parse,
// a class beyond nc) nullopt with one warning naming what was found.
// The texts are the members' (ModelFile::declared_refinement). `quiet`
// prints nothing (for the memory plan).
std::optional<IntensityRefinement> ensemble_intensity_refinement(const ModelSet& models, int64_t nc,
                                                                 bool quiet = false);

// Whether a refinement fits a bias field: bias_mm with passes of 2 or more.
bool declares_bias_field(const std::optional<IntensityRefinement>& refinement);

// What a bias-corrected image asked of models without a bias field says.
inline constexpr char kNoBiasFieldMessage[] =
    "a bias-corrected image needs models that estimate a bias field, and these declare none (their ONNX metadata "
    "entry intensity_refinement has no bias_mm=B passes=P with P of 2 or more); ask for it only with such models, "
    "such as the shipped ones";

// The ensemble's refinement (ensemble_intensity_refinement, quiet) when it
// fits a bias field; otherwise throws InputError("models", kNoBiasFieldMessage).
IntensityRefinement require_bias_field(const ModelSet& models, int64_t nc);

}  // namespace korv
