/*
 * Builds the whole CSV text in memory: one scan of the rows decides whether there are probability
 * columns, then header and rows follow the same column order. Each cell after the first brings its
 * own leading comma.
 */
#include "study/volume_report.h"

#include <cstdio>

namespace korv {
namespace {

// Same order as the six-class indices of the SPM mapping.

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    // Doubling the inner quotes keeps the field in one piece: a"b,c becomes "a""b,c".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string volume_csv(const std::vector<VolumeRow>& rows, const std::vector<ClassInfo>& legend) {
    const size_t n_classes = legend.size();
    bool probabilities = false;
    for (const VolumeRow& row : rows) probabilities = probabilities || !row.prob_ml.empty();
    std::vector<std::string> stems;
    for (size_t k = 0; k < n_classes; ++k) stems.push_back(legend[k].column);
    std::string csv = "input,output";
    for (const std::string& stem : stems) csv += ',' + stem + "_ml";
    csv += ",intracranial_ml,brain_ml";
    if (probabilities)
        for (const std::string& stem : stems) csv += ',' + stem + "_prob_ml";
    csv += '\n';
    auto number = [](double v) {
        char text[64];
        std::snprintf(text, sizeof text, ",%.4f", v);
        return std::string(text);
    };
    for (const VolumeRow& row : rows) {
        csv += csv_field(row.input) + ',' + csv_field(row.output);
        // Needs one value per legend class, or the cells after it shift against the header.
        for (double v : row.ml) csv += number(v);
        const TissueSums sums = tissue_sums(legend, row.ml);
        // Without grey matter, white matter or CSF in the legend, two commas stand for two empty
        // cells, so later columns stay in place.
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
