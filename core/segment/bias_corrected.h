// The bias-corrected image: the input divided by the smooth multiplicative
// field that the intensity refinement estimates (core/intensity_refinement.h),
// in the input's own grid.
//
// The field is estimated on the inference grid (the crop box resampled to
// the inference spacing) and brought back onto the crop box by trilinear
// interpolation, edge to edge as the class scores are; it stays smooth. Inside
// the box but away from the brain it is the field's own smooth extension,
// which returns to 1 a few bias_mm from the brain. Outside the box every
// input voxel is zero, and a zero stays zero whatever the field.
#pragma once

#include "core/image/orient.h"

namespace korv {

// `field` covers the crop box at the inference spacing; `image` is the whole
// canonical input, its crop box starting at `lo` and of extents `box`.
// Divides every voxel of the box by the field interpolated there (a field
// that is not positive, or not finite, divides by 1).
void divide_by_field(Volume& image, const Volume& field, const Extents& lo, const Extents& box);

}  // namespace korv
