/*
 * Interpolates a field onto one box of an image and divides the image there in place.
 */
#include "core/segment/bias_corrected.h"

#include <cmath>

#include "core/image/preprocess.h"

namespace korv {

void divide_by_field(Volume& image, const Volume& field, const Extents& lo, const Extents& box) {
    const Volume on_box = resample_trilinear_at(field, edge_aligned_coords(box[0], field.nz),
                                                edge_aligned_coords(box[1], field.ny),
                                                edge_aligned_coords(box[2], field.nx));
#pragma omp parallel for schedule(static)
    for (int64_t z = 0; z < box[0]; ++z)
        for (int64_t y = 0; y < box[1]; ++y) {
            // The image row uses whole-image strides plus lo, the field row the box's own, so the
            // box has to lie inside the image.
            float* row = &image.data[((lo[0] + z) * image.ny + lo[1] + y) * image.nx + lo[2]];
            const float* f = &on_box.data[(z * box[1] + y) * box[2]];
            for (int64_t x = 0; x < box[2]; ++x)
                if (f[x] > 0.0f && std::isfinite(f[x])) row[x] /= f[x];
        }
}

}  // namespace korv
