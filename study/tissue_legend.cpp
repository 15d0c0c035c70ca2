#include "study/tissue_legend.h"

#include <cstdio>

#include "core/segment/file_codes.h"
#include "core/segment/outputs.h"

namespace korv {
namespace {

struct TissueLook {
    const char* name;
    const char* abbreviation;
    const char* column;
    std::array<uint8_t, 3> rgb;
};

// Colours of the Okabe-Ito palette: told apart with the common
// colour-vision deficiencies, and each readable over grey anatomy. Tissues
// that meet get hues far apart, so that they stay apart when blended half
// over the image: grey matter orange and bone reddish purple (bone was
// yellow, which blended into grey matter's orange), CSF blue against both,
// soft tissue bluish green against bone; white matter and CSF share blue
// but not its lightness.
const TissueLook kTissues[6] = {
    {"grey matter", "GM", "gm", {230, 159, 0}},
    {"white matter", "WM", "wm", {86, 180, 233}},
    {"CSF", "CSF", "csf", {0, 114, 178}},
    {"bone", "BONE", "bone", {204, 121, 167}},
    {"soft tissue", "ST", "soft_tissue", {0, 158, 115}},
    {"background", "BG", "background", {0, 0, 0}},
};

// Further model classes of one tissue get their own, still distinct, hues.
const std::array<uint8_t, 3> kExtra[] = {{240, 228, 66}, {213, 94, 0},   {170, 68, 153}, {136, 204, 238},
                                         {68, 170, 153}, {153, 153, 51}, {221, 204, 119}, {204, 102, 119},
                                         {136, 34, 85},  {51, 34, 136},  {17, 119, 51},  {255, 255, 255}};

}  // namespace

std::string hex_colour(const std::array<uint8_t, 3>& rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return text;
}

TissueSums tissue_sums(const std::vector<ClassInfo>& legend, const std::vector<double>& ml) {
    TissueSums s;
    for (size_t k = 0; k < legend.size() && k < ml.size(); ++k) {
        const Tissue t = legend[k].tissue;
        if (!is_intracranial(t)) continue;
        s.known = true;
        s.intracranial_ml += ml[k];
        if (is_brain(t)) s.brain_ml += ml[k];
        if (t == Tissue::gm) s.gm_ml += ml[k];
        if (t == Tissue::wm) s.wm_ml += ml[k];
    }
    return s;
}

std::vector<ClassInfo> class_legend(const Opts& opts) {
    std::vector<ClassInfo> legend;
    size_t extra = 0;
    for (int64_t k = 0; k < opts.out_classes; ++k) {
        ClassInfo c;
        c.index = static_cast<int>(k);
        int tissue = -1;
        bool first_of_tissue = false;
        if (opts.class_map == 1 && k < 6) {
            tissue = kSpmHostClassOfFileCode[k];
            first_of_tissue = true;
        } else if (opts.class_map != 1 && k < 18) {
            tissue = KORV18_TO_SPM6[k];
            // The first model class of each tissue carries its name: 0
            // background, 1 GM, 2 WM, 3 CSF, 13 bone, 14 soft tissue.
            first_of_tissue = true;
            for (int64_t j = 0; j < k; ++j)
                if (KORV18_TO_SPM6[j] == tissue) first_of_tissue = false;
        }
        c.tissue = tissue < 0 ? Tissue::other : static_cast<Tissue>(tissue);
        if (first_of_tissue) {
            c.name = kTissues[tissue].name;
            c.abbreviation = kTissues[tissue].abbreviation;
            c.column = kTissues[tissue].column;
            c.rgb = kTissues[tissue].rgb;
        } else {
            c.name = "class " + std::to_string(k);
            if (tissue >= 0) c.name += std::string(" (") + kTissues[tissue].name + ")";
            // BIDS label values name the tissue; the class number keeps
            // the several classes of one tissue apart and matches the dseg code.
            c.abbreviation = (tissue >= 0 ? std::string(kTissues[tissue].abbreviation) : std::string("C")) +
                             std::to_string(k);
            c.column = "class_" + std::to_string(k);
            c.rgb = kExtra[extra++ % (sizeof kExtra / sizeof kExtra[0])];
        }
        legend.push_back(c);
    }
    return legend;
}

}  // namespace korv
