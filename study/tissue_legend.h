// What each output class is: its name, BIDS abbreviation, the tissue it
// belongs to and its colour in QC pictures. With the six-class mapping the
// classes are the SPM tissues; the 18 model classes are grouped into those
// tissues by the same table the mapping uses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/options/options.h"

namespace korv {

enum class Tissue { gm, wm, csf, bone, soft_tissue, background, other };

struct ClassInfo {
    int index = 0;
    std::string name;          // "grey matter", "class 7"
    std::string abbreviation;  // BIDS label value: "GM", "GM7", "C20"
    std::string column;        // study table column stem: "gm", "class_7"
    Tissue tissue = Tissue::other;
    std::array<uint8_t, 3> rgb{};
};

// One entry per output class, in the order of the codes in the files
// (core/segment/file_codes.h): with the six-class mapping 0 is background.
std::vector<ClassInfo> class_legend(const Opts& opts);

// Brain tissue (grey and white matter) and intracranial tissue (the brain
// and CSF): the sums of the study table.
inline bool is_brain(Tissue t) { return t == Tissue::gm || t == Tissue::wm; }
inline bool is_intracranial(Tissue t) { return is_brain(t) || t == Tissue::csf; }

// The two sums every volume table reports, from the millilitres of each
// output class (labels counted, or probabilities summed): intracranial
// volume, the grey and white matter and CSF inside the skull, and brain
// volume, grey and white matter. `known` is false when no class of the
// legend is one of those tissues: the sums then mean nothing.
struct TissueSums {
    double intracranial_ml = 0.0;
    double brain_ml = 0.0;
    double gm_ml = 0.0;
    double wm_ml = 0.0;
    bool known = false;
};
TissueSums tissue_sums(const std::vector<ClassInfo>& legend, const std::vector<double>& ml);

std::string hex_colour(const std::array<uint8_t, 3>& rgb);  // "#e69f00"

}  // namespace korv
