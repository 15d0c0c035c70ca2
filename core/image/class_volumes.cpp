/*
 * Turns a segmentation into one volume per class, by a histogram of labels or by summing
 * probability planes, each scaled by a voxel volume the caller passes in. The vector overloads
 * forward to the pointer ones. Results have n_classes entries, or none when n_classes is zero or
 * negative.
 */
#include "core/image/class_volumes.h"

#include <cmath>

namespace korv {

double voxel_ml(const Affine& a) {
    const double m[3][3] = {{a[0], a[1], a[2]}, {a[4], a[5], a[6]}, {a[8], a[9], a[10]}};
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // A mirrored axis makes the determinant negative: diag(-2, 3, 4) gives -24, hence 0.024 ml.
    return std::fabs(det) / 1000.0;
}

std::vector<double> label_volumes_ml(const uint8_t* labels, int64_t count, int64_t n_classes, double voxel_ml) {
    // One bin per uint8_t value, so a label beyond n_classes still lands inside the table.
    std::vector<int64_t> counts(256, 0);
    for (int64_t i = 0; i < count; ++i) ++counts[labels[i]];
    std::vector<double> ml(static_cast<size_t>(n_classes > 0 ? n_classes : 0), 0.0);
    // Classes from 256 up have no bin and stay 0.
    for (size_t k = 0; k < ml.size() && k < counts.size(); ++k)
        ml[k] = static_cast<double>(counts[k]) * voxel_ml;
    return ml;
}

std::vector<double> label_volumes_ml(const std::vector<uint8_t>& labels, int64_t n_classes, double voxel_ml) {
    return label_volumes_ml(labels.data(), static_cast<int64_t>(labels.size()), n_classes, voxel_ml);
}

std::vector<double> tpm_volumes_ml(const float* maps, int64_t n_classes, int64_t plane_voxels, double voxel_ml) {
    std::vector<double> ml(static_cast<size_t>(n_classes > 0 ? n_classes : 0), 0.0);
    for (int64_t k = 0; k < n_classes; ++k) {
        double sum = 0.0;
        const float* plane = maps + k * plane_voxels;
        for (int64_t i = 0; i < plane_voxels; ++i) sum += plane[i];
        ml[static_cast<size_t>(k)] = sum * voxel_ml;
    }
    return ml;
}

std::vector<double> tpm_volumes_ml(const std::vector<float>& maps, int64_t n_classes, int64_t plane_voxels,
                                   double voxel_ml) {
    return tpm_volumes_ml(maps.data(), n_classes, plane_voxels, voxel_ml);
}

}  // namespace korv
