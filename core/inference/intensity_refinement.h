// Brain-tissue scores refined by the image's own intensities.
//
// A network decides a tissue from context, and at the border of two
// tissues (white matter against grey, grey against CSF) that context says
// little: the voxel's own intensity, compared with what each tissue looks
// like nearby in the same image, says more. Models that want this declare
// it in their ONNX metadata entry "intensity_refinement", for example
//     "classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2"
// (core/models/refinement_declaration.h), and then, over the voxels of the inference grid, the scores of those
// classes are taken as a prior and combined with a Gaussian intensity
// likelihood per class: its mean follows the image through a smooth local
// estimate (the class-weighted mean intensity within about sigma_mm, which
// also absorbs a bias field; with "purity=P" each voxel weighted by its
// posterior to the power P, so that voxels of two tissues leave the means
// to the voxels each tissue fills), its variance is one per class over the
// image.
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
#include <utility>

#include "core/image/orient.h"
#include "core/image/preprocess.h"
#include "core/inference/sliding.h"
#include "core/models/refinement_declaration.h"

namespace korv {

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
// With `total_field` (a volume of the image's grid), each voxel of it is
// multiplied by what the voxel was divided by, so that a field of ones
// becomes the whole correction: the original intensity over the corrected.
std::optional<std::pair<double, double>> correct_bias_field(Volume& image, const ClassScores& scores, float spacing_mm,
                                                            const IntensityRefinement& refinement, const ZScore& z,
                                                            Volume* total_field = nullptr);

// Scales `field` (the whole correction of `image`, which it divides, on
// the grid of `scores`) so that the image divided by it keeps the original
// mean intensity over the brain: the voxels where the refined classes hold
// most of the probability. Left as it is without such a voxel of positive
// intensity.
void keep_brain_mean(const Volume& image, const ClassScores& scores, const IntensityRefinement& refinement,
                     const ZScore& z, Volume& field);

}  // namespace korv
