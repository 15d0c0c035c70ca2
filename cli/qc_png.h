// The QC picture of one segmentation: three orthogonal slices (axial,
// coronal, sagittal) through the centre of the brain, the image in grey with
// the labels overlaid in the legend's colours, a title and a legend of the
// classes present. Slices are drawn in the canonical (RAS) orientation at
// one pixel size for all axes, so anisotropic voxels keep their proportions:
// axial and coronal with the subject's right on the right, sagittal with
// anterior on the right, superior and anterior up.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/raster.h"
#include "cli/tissue_legend.h"
#include "core/orient.h"

namespace korv {

// `image` and `labels` share the canonical grid (labels as one byte per
// voxel, z slowest); `spacing_xyz` is its voxel size in mm.
Raster render_qc(const Volume& image, const std::vector<uint8_t>& labels, const std::array<float, 3>& spacing_xyz,
                 const std::vector<ClassInfo>& legend, const std::string& title);

}  // namespace korv
