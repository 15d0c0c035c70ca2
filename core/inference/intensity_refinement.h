// Brain-tissue scores refined by the image's own intensities.
//
// A network decides a tissue from context, and at the border of two
// tissues (white matter against grey, grey against CSF) that context says
// little: the voxel's own intensity, compared with what each tissue looks
// like nearby in the same image, says more. Models that want this declare
// it in their ONNX metadata entry "intensity_refinement", for example
//     "classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2"
// and then, over the voxels of the inference grid, the scores of those
// classes are taken as a prior and combined with a Gaussian intensity
// likelihood per class: its mean follows the image through a smooth local
// estimate (the class-weighted mean intensity within about sigma_mm, which
// also absorbs a bias field), its variance is one per class over the image.
// Each iteration estimates the class models from the current posterior
// (first the prior) and recomputes the posterior as
//     prior_k * likelihood_k ^ weight,  normalised over the classes,
// an EM step with the network's scores as a fixed prior. The classes'
// share of the voxel (their total probability against every other class)
// is kept: only how it is divided among them changes. Other classes, and
// models without the entry, are left exactly as the networks gave them.
//
// A bias field misleads the networks themselves, not only the likelihood.
// With "bias_mm=B passes=P" (P > 1) the pipeline therefore runs the
// networks P times: after each run but the last, the refined classes give
// a smooth multiplicative field of the image (about B mm) and the image is
// divided by it, twice (the second time refined with the corrected image),
// and the networks see the corrected image; only the last run's scores
// are refined into the result.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/image/orient.h"
#include "core/image/preprocess.h"
#include "core/inference/sliding.h"
#include "core/models/model_set.h"

namespace korv {

struct IntensityRefinement {
    std::vector<int> classes;  // score channels refined among themselves, two or more
    float sigma_mm = 8.0f;     // scale of the local mean of each class
    float weight = 0.6f;       // exponent of the likelihood against the prior
    int iterations = 2;
    float bias_mm = 0.0f;  // scale of the bias field; only with passes > 1
    int passes = 1;        // runs of the networks
    // One variance shared by the classes (variance=pooled) instead of one
    // each: two classes equally likely a priori then part at the midpoint
    // of their local means, so a voxel of two tissues goes to the one that
    // fills most of it. With a variance each, the class of wider spread
    // (CSF, whose voxels hold partial volume with the cortex) reaches past
    // the midpoint into the other.
    bool pooled_variance = false;
};

// The refinement `text` states, or nullopt when it is not of the form
// "classes=A,B[,...] sigma_mm=S weight=W iterations=N [bias_mm=B passes=P]
// [variance=pooled|per_class]"
// (keys in any order, each once; 2 to 64 classes, distinct and >= 0;
// 2 <= S <= 100, 0.05 <= W <= 4, 10 <= B <= 200; 1 <= N <= 10;
// 1 <= P <= 4). A number outside its range is also named in `problem`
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

// Refines `scores` (raw, averaged over the ensemble) in place with the
// intensities of `image`, which shares their grid of `spacing_mm` voxels.
// Voxels where the classes hold no probability stay as they are.
void refine_with_intensities(const Volume& image, ClassScores& scores, float spacing_mm,
                             const IntensityRefinement& refinement);

// Divides the original intensities of `image` (z-scored by `z`) by the
// smooth field that the raw `scores`, refined with the image, imply, scaled
// to a mean of 1 over the brain, and z-scores them again by `z`; twice, each
// time refining with the image as corrected so far. Returns the least and
// largest value over the brain of the whole correction. The image stays as
// it is, and nothing comes back, when the classes hold no positive mean
// intensity (a field then means nothing; an image with no brain) or the
// grids differ.
std::optional<std::pair<double, double>> correct_bias_field(Volume& image, const ClassScores& scores, float spacing_mm,
                                                            const IntensityRefinement& refinement, const ZScore& z);

}  // namespace korv
