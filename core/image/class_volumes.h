// Millilitres per class of a segmentation: each label's voxels, or each
// class's summed probabilities, times the volume of one voxel.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image/orient.h"

namespace korv {

// Volume of one voxel of the grid of `affine`: |det| of its 3x3 part, mm^3
// to ml. Example: 1.5 mm isotropic voxels -> 3.375 mm^3 -> 0.003375 ml.
double voxel_ml(const Affine& affine);

// Labels at or beyond n_classes are not counted.
std::vector<double> label_volumes_ml(const std::vector<uint8_t>& labels, int64_t n_classes, double voxel_ml);
std::vector<double> label_volumes_ml(const uint8_t* labels, int64_t count, int64_t n_classes, double voxel_ml);

// `maps`: n_classes planes of plane_voxels floats, one after another.
std::vector<double> tpm_volumes_ml(const std::vector<float>& maps, int64_t n_classes, int64_t plane_voxels,
                                   double voxel_ml);
std::vector<double> tpm_volumes_ml(const float* maps, int64_t n_classes, int64_t plane_voxels, double voxel_ml);

}  // namespace korv
