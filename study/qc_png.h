// The QC picture of one segmentation, for a colleague to judge at a glance:
// for each of the axial, coronal and sagittal views a row of three slices at
// 30, 50 and 70 % of the brain's extent along the view's axis, each slice
// twice side by side, the image in grey and the labels blended over it in
// the legend's colours; a title, a scale bar with its length in mm, and a
// legend of the classes present. Slices are drawn in the canonical (RAS)
// orientation at one pixel size for all axes, so anisotropic voxels keep
// their proportions: axial and coronal with the subject's right on the
// right, sagittal with anterior on the right, superior and anterior up.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "study/raster.h"
#include "study/tissue_legend.h"
#include "core/image/orient.h"

namespace korv {

// `image` and `labels` share the canonical grid (labels as one byte per
// voxel, z slowest); `spacing_xyz` is its voxel size in mm.
Raster render_qc(const Volume& image, const std::vector<uint8_t>& labels, const std::array<float, 3>& spacing_xyz,
                 const std::vector<ClassInfo>& legend, const std::string& title);

}  // namespace korv
