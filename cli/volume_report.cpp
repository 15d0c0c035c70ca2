/*
 * Converts label counts and summed class probabilities into millilitres and formats them as CSV.
 * voxel_ml supplies the factor from an affine, the volume functions multiply it by per-class sums,
 * and volume_csv lays out the resulting rows in the legend's class order.
 */
#include "cli/volume_report.h"

#include <cmath>
#include <cstdio>

namespace korv {
namespace {

// Same order as the six-class indices of the SPM mapping.

std::string csv_field(const std::string& text) {
    // Only fields holding a comma, quote or line break are quoted, with inner quotes doubled: a"b
    // becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

double voxel_ml(const Affine& a) {
    // Takes the 3x3 part and skips the translations at indices 3 and 7, which do not affect
    // volume. The determinant also holds for rotated or sheared grids.
    const double m[3][3] = {{a[0], a[1], a[2]}, {a[4], a[5], a[6]}, {a[8], a[9], a[10]}};
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // A flipped axis makes the determinant negative, hence fabs. Dividing by 1000 turns cubic
    // millimetres into millilitres, so a 1 mm cube gives 0.001.
    return std::fabs(det) / 1000.0;
}

std::vector<double> label_volumes_ml(const uint8_t* labels, int64_t count, int64_t n_classes, double voxel_ml) {
    // With 256 counters every uint8 label has a slot. Labels at or above n_classes are counted but
    // not returned.
    std::vector<int64_t> counts(256, 0);
    for (int64_t i = 0; i < count; ++i) ++counts[labels[i]];
    std::vector<double> ml(static_cast<size_t>(n_classes > 0 ? n_classes : 0), 0.0);
    for (size_t k = 0; k < ml.size() && k < counts.size(); ++k)
        ml[k] = static_cast<double>(counts[k]) * voxel_ml;
    return ml;
}

std::vector<double> label_volumes_ml(const std::vector<uint8_t>& labels, int64_t n_classes, double voxel_ml) {
    return label_volumes_ml(labels.data(), static_cast<int64_t>(labels.size()), n_classes, voxel_ml);
}

// Expects the maps one whole class after another, plane_voxels floats each. Summing in double
// limits the rounding error over many voxels.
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

std::string volume_csv(const std::vector<VolumeRow>& rows, const std::vector<ClassInfo>& legend) {
    const size_t n_classes = legend.size();
    bool probabilities = false;
    // One row with probabilities adds those columns for the whole table, so rows without them must
    // be padded to keep the width.
    for (const VolumeRow& row : rows) probabilities = probabilities || !row.prob_ml.empty();
    std::vector<std::string> stems;
    for (size_t k = 0; k < n_classes; ++k) stems.push_back(legend[k].column);
    std::string csv = "input,output";
    for (const std::string& stem : stems) csv += ',' + stem + "_ml";
    csv += ",intracranial_ml,brain_ml";
    if (probabilities)
        for (const std::string& stem : stems) csv += ',' + stem + "_prob_ml";
    csv += '\n';
    // Each number brings its own leading comma, so an empty cell is a lone comma: two for unknown
    // tissue sums, n_classes for absent probabilities.
    auto number = [](double v) {
        char text[64];
        std::snprintf(text, sizeof text, ",%.4f", v);
        return std::string(text);
    };
    for (const VolumeRow& row : rows) {
        csv += csv_field(row.input) + ',' + csv_field(row.output);
        for (double v : row.ml) csv += number(v);
        const TissueSums sums = tissue_sums(legend, row.ml);
        csv += sums.known ? number(sums.intracranial_ml) + number(sums.brain_ml) : std::string(",,");
        if (probabilities) {
            if (row.prob_ml.empty())
                csv += std::string(n_classes, ',');
            else
                for (double v : row.prob_ml) csv += number(v);
        }
        csv += '\n';
    }
    return csv;
}

}  // namespace korv
