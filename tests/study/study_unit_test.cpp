// The pieces of a BIDS run that stand alone: SHA-256 against the published
// test vectors, the plausibility flags at their bounds, the study table read
// back as written, the input checks (field of view, voxel shape, contrast
// on a real brain), the class legend of both class sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "study/label_measures.h"
#include "study/volume_report.h"
#include "core/image/input_checks.h"
#include "core/nifti/nifti_io.h"
#include "study/provenance.h"
#include "study/qc_index.h"
#include "core/files/sha256.h"
#include "study/study_table.h"
#include "study/tissue_legend.h"
#include "core/options/option_rules.h"

namespace korv {
namespace {

TEST(Sha256, PublishedVectors) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        // Empty input: padding alone fills one block.
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits, padding spills into a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Two blocks of message, padding in a third.
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.message), c.digest) << c.message.size() << " bytes";
        // Fed in uneven pieces that straddle block boundaries.
        Sha256 h;
        size_t at = 0, piece = 1;
        while (at < c.message.size()) {
            const size_t n = std::min(piece, c.message.size() - at);
            h.update(c.message.data() + at, n);
            at += n;
            piece = piece * 3 % 97 + 1;
        }
        EXPECT_EQ(h.hex_digest(), c.digest) << c.message.size() << " bytes in pieces";
    }
}

Opts spm_opts() {
    Opts o;
    apply_option(o, "classes", OptionValue::of_text("spm"));
    return o;
}

// A whole brain on 1 mm voxels with T1 contrast: nothing for the input checks.
LabelMeasures whole_t1_brain() {
    LabelMeasures m;
    m.nonzero_box_mm = {140, 170, 120};
    m.spacing_mm = {1, 1, 1};
    m.wm_mean = 110, m.gm_mean = 80, m.csf_mean = 40;
    return m;
}

TEST(StudyTable, FlagsAtTheirBounds) {
    const std::vector<ClassInfo> legend = class_legend(spm_opts());
    auto plain = whole_t1_brain;
    auto border = [&](double ml) {
        LabelMeasures m = plain();
        m.border_ml = ml;
        return m;
    };
    auto stripped = [&](double inside_ml) {
        LabelMeasures m = plain();
        m.skull_stripped = true;
        m.nonzero_ml = 1500;
        m.nonbrain_inside_ml = inside_ml;
        return m;
    };
    LabelMeasures head = stripped(16);
    head.skull_stripped = false;
    const struct {
        std::vector<double> ml;  // background, gm, wm, csf, bone, soft tissue (the files' codes)
        LabelMeasures measures;
        std::vector<std::string> flags;
    } cases[] = {
        {{900, 600, 500, 300, 0, 0}, plain(), {}},                                   // a typical adult brain
        {{0, 399.5, 300, 100, 0, 0}, plain(), {"brain_volume"}},                     // just below 700 ml
        {{0, 350, 350, 0, 0, 0}, plain(), {}},                                       // exactly 700 ml passes
        {{0, 1200, 1000.5, 0, 0, 0}, plain(), {"brain_volume"}},                     // just above 2200 ml
        {{0, 1000, 99, 200, 0, 0}, plain(), {"low_wm"}},                             // WM 9 % of the brain
        {{0, 110, 990, 200, 0, 0}, plain(), {}},                                     // GM 10 % passes
        {{0, 109, 990, 200, 0, 0}, plain(), {"low_gm"}},                             // GM just below 10 %
        {{900, 0, 0, 0, 500, 500}, plain(), {"brain_volume", "low_gm", "low_wm"}},   // nothing of the brain
        {{900, 600, 500, 300, 5000, 5000}, plain(), {}},                             // skull and scalp do not count
        // Neck voxels on a cut bottom slice: 0.3 ml is neither 1 ml nor 0.5 %.
        {{900, 600, 500, 300, 0, 0}, border(0.3), {}},
        {{900, 600, 500, 300, 0, 0}, border(1.0), {}},                          // exactly 1 ml passes
        {{900, 600, 500, 300, 0, 0}, border(1.1), {"border"}},                  // a brain cut by the field of view
        {{0, 100, 100, 0, 0, 0}, border(1.01), {"brain_volume", "border"}},     // 0.5 % of a 200 ml brain is 1 ml
        {{0, 60, 60, 0, 0, 0}, border(0.7), {"brain_volume", "border"}},        // 0.58 % of a 120 ml brain
        {{0, 600, 500, 300, 16, 0}, stripped(16), {"nonbrain_in_brain"}},       // skull found inside the brain
        {{0, 600, 500, 300, 3, 2}, stripped(5), {}},                            // exactly 5 ml of edge voxels
        {{0, 600, 500, 300, 16, 0}, head, {}},                                  // a whole head has its skull
    };
    for (const auto& c : cases) {
        StudyRow row;
        row.ml = c.ml;
        assess(row, legend, c.measures);
        EXPECT_EQ(row.flags, c.flags) << "gm " << c.ml[1] << " wm " << c.ml[2] << " border "
                                      << c.measures.border_ml;
        EXPECT_EQ(row.notes.size(), row.flags.size());
        EXPECT_DOUBLE_EQ(row.brain_ml, c.ml[1] + c.ml[2]);
        EXPECT_DOUBLE_EQ(row.intracranial_ml, c.ml[1] + c.ml[2] + c.ml[3]);
    }
    // Each note says what it measured.
    StudyRow row;
    row.ml = {0, 600, 500, 300, 16, 0};
    LabelMeasures both = stripped(16.04);
    both.border_ml = 2.2;
    assess(row, legend, both);
    EXPECT_EQ(row.notes, (std::vector<std::string>{
                             "brain or CSF labels on the image border: 2.2 ml, 0.20 % of the brain (above 1 ml or 0.5 %)",
                             "bone or soft tissue labelled inside the skull-stripped input: 16.0 ml of its 1500 ml "
                             "(above 5 ml)"}));
}

TEST(LabelMeasures, BorderTissueAndNonbrainInsideAStrippedInput) {
    const std::vector<ClassInfo> legend = class_legend(spm_opts());
    const uint8_t BG = 0, GM = 1, BONE = 4, ST = 5;
    // A 10x10x10 grid with a cube of non-zero input inside.
    const int64_t n = 10;
    auto at = [&](int64_t z, int64_t y, int64_t x) { return static_cast<size_t>((z * n + y) * n + x); };
    struct Case {
        const char* what;
        int64_t brain_from, brain_to;  // the non-zero input cube, both ends inside
        double voxel_ml;
        std::vector<std::pair<size_t, uint8_t>> labels;
        double border_ml, inside_ml;
        bool stripped;
    };
    const Case cases[] = {
        // 64 voxels of 20 ml: 1280 ml of brain in 94 % zeros.
        {"stripped cube, clean", 3, 6, 20, {}, 0, 0, true},
        // Bone inside the cube counts, bone outside it does not.
        {"stripped cube, skull inside", 3, 6, 20, {{at(4, 4, 4), BONE}, {at(5, 5, 5), ST}, {at(0, 5, 5), BONE}}, 0, 40,
         true},
        // A corner voxel and a face voxel of grey matter on the border; one inside.
        {"grey matter on the border", 3, 6, 20, {{at(0, 0, 0), GM}, {at(9, 4, 4), GM}, {at(4, 4, 4), GM}}, 40, 0, true},
        // 729 voxels of 8 ml: 5832 ml, a head's size although 27 % is zero.
        {"whole head", 0, 8, 8, {{at(4, 4, 4), BONE}}, 0, 8, false},
        // Brain-sized but without a zero background.
        {"nothing zero", 0, 9, 1, {}, 0, 0, false},
    };
    for (const Case& c : cases) {
        Volume input;
        input.nz = input.ny = input.nx = n;
        input.data.assign(static_cast<size_t>(n * n * n), 0.0f);
        std::vector<uint8_t> labels(input.data.size(), BG);
        for (int64_t z = c.brain_from; z <= c.brain_to; ++z)
            for (int64_t y = c.brain_from; y <= c.brain_to; ++y)
                for (int64_t x = c.brain_from; x <= c.brain_to; ++x) input.data[at(z, y, x)] = 100.0f;
        for (const auto& [i, l] : c.labels) labels[i] = l;
        const LabelMeasures m = measure_labels(input, labels, {1, 1, 1}, c.voxel_ml, legend);
        EXPECT_DOUBLE_EQ(m.border_ml, c.border_ml) << c.what;
        EXPECT_DOUBLE_EQ(m.nonbrain_inside_ml, c.inside_ml) << c.what;
        EXPECT_EQ(m.skull_stripped, c.stripped) << c.what;
        const int64_t side = c.brain_to - c.brain_from + 1;
        EXPECT_DOUBLE_EQ(m.nonzero_ml, c.voxel_ml * static_cast<double>(side * side * side)) << c.what;
    }
    EXPECT_THROW(measure_labels(Volume{{1.0f}, 1, 1, 1}, {}, {1, 1, 1}, 1.0, legend), std::runtime_error);
}

TEST(InputChecks, FieldOfViewAndVoxelShape) {
    const struct {
        std::array<double, 3> box_mm, spacing;
        std::vector<std::string> codes;
    } cases[] = {
        {{140, 170, 120}, {1, 1, 1}, {}},                    // a whole brain
        {{66, 82, 50}, {2, 2, 2}, {"small_fov"}},            // a patch of cortex
        {{90, 95, 150}, {1, 1, 1}, {"small_fov"}},           // two short axes
        {{90, 170, 120}, {1, 1, 1}, {}},                     // one short axis: a narrow head
        {{100, 100, 100}, {1, 1, 1}, {}},                    // exactly 100 mm passes
        {{140, 170, 120}, {1, 1, 3}, {}},                    // exactly 3 times, 3 mm slices
        {{140, 170, 120}, {1, 1, 3.1}, {"anisotropic"}},     // above 3 times
        {{140, 170, 120}, {0.5, 0.5, 1.6}, {"anisotropic"}}, // 3.2 times, thin slices
        {{140, 170, 120}, {4, 4, 4}, {}},                    // exactly 4 mm cubes
        {{140, 170, 120}, {4.1, 4.1, 4.1}, {"anisotropic"}}, // slices above 4 mm
        {{60, 60, 150}, {1, 1, 5}, {"small_fov", "anisotropic"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> codes;
        for (const InputConcern& f : geometry_concerns(c.box_mm, c.spacing)) codes.push_back(f.code);
        EXPECT_EQ(codes, c.codes) << c.box_mm[0] << " x " << c.box_mm[1] << " x " << c.box_mm[2] << " mm, voxels "
                                  << c.spacing[0] << " x " << c.spacing[1] << " x " << c.spacing[2];
    }
    EXPECT_EQ(geometry_concerns({66, 82, 50}, {2, 2, 2})[0].note,
              "the non-zero field of view is 66 x 82 x 50 mm, below 100 mm along 3 axes: too small for a whole brain");
    EXPECT_EQ(geometry_concerns({140, 170, 120}, {1, 1, 5})[0].note,
              "voxels of 1.00 x 1.00 x 5.00 mm: the largest edge is 5.0 times the smallest (above 3) or above 4 mm");
}

// Three intensity centres of a brain's voxels (CSF, grey, white matter on a
// T1), by a one-dimensional k-means from its 15th, 50th and 85th percentiles.
std::array<double, 3> tissue_centres(std::vector<float> v) {
    std::sort(v.begin(), v.end());
    std::array<double, 3> c = {v[v.size() * 15 / 100], v[v.size() / 2], v[v.size() * 85 / 100]};
    for (int round = 0; round < 30; ++round) {
        std::array<double, 3> sum{}, count{};
        for (float x : v) {
            int k = 0;
            for (int j = 1; j < 3; ++j)
                if (std::fabs(x - c[j]) < std::fabs(x - c[k])) k = j;
            sum[k] += x, count[k] += 1;
        }
        for (int k = 0; k < 3; ++k)
            if (count[k] > 0) c[k] = sum[k] / count[k];
    }
    return c;
}

// The T1s of Debian's mricron templates (the Colin27 head with its own
// stripped brain as the brain, Colin27 stripped at 1 and at 0.5 mm, a
// macaque template), labelled from their own intensities as a segmentation
// of the right contrast would, then remapped into other contrasts under the
// same labels: what the networks would give a FLAIR, T2 or PD image if they
// found the anatomy. Each remap is piecewise linear through zero and the
// image's own three tissue centres (as fractions of white matter's).
TEST(InputChecks, ContrastTableOfRealT1sAndTheirRemaps) {
    const char* dir = "/usr/share/mricron/templates/";
    const struct {
        const char* image;
        const char* brain;  // its voxels above zero are the brain
    } t1s[] = {{"ch2bet.nii.gz", "ch2bet.nii.gz"},
               {"ch2.nii.gz", "ch2bet.nii.gz"},
               {"ch2better.nii.gz", "ch2better.nii.gz"},
               {"inia19-t1-brain.nii.gz", "inia19-t1-brain.nii.gz"}};
    const struct {
        const char* contrast;
        std::array<double, 3> csf_gm_wm;  // target intensities, times white matter's centre; empty: the T1
        bool flagged;
    } contrasts[] = {
        {"T1", {}, false},
        {"T2-like: CSF brightest, white matter darkest", {1.0, 0.6, 0.35}, true},
        {"FLAIR-like: CSF dark, grey matter above white", {0.15, 0.75, 0.55}, true},
        {"PD-like: CSF and grey matter above white", {0.85, 0.8, 0.65}, true},
    };
    const std::vector<ClassInfo> legend = class_legend(spm_opts());
    const uint8_t BG = 0, GM = 1, WM = 2, CSF = 3;
    for (const auto& t1 : t1s) {
        const std::string path = std::string(dir) + t1.image;
        if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " is not installed (scripts/setup.sh --tests)";
        const NiftiImage image = load_nifti_ras(path);
        const NiftiImage mask = load_nifti_ras(std::string(dir) + t1.brain);
        ASSERT_EQ(mask.vol.data.size(), image.vol.data.size()) << t1.image;
        std::vector<float> inside;
        for (size_t i = 0; i < image.vol.data.size(); ++i)
            if (mask.vol.data[i] > 0) inside.push_back(image.vol.data[i]);
        const std::array<double, 3> c = tissue_centres(inside);
        std::vector<uint8_t> labels(image.vol.data.size(), BG);
        for (size_t i = 0; i < labels.size(); ++i) {
            const float v = image.vol.data[i];
            if (mask.vol.data[i] > 0) labels[i] = v < (c[0] + c[1]) / 2 ? CSF : v < (c[1] + c[2]) / 2 ? GM : WM;
        }
        for (const auto& k : contrasts) {
            SCOPED_TRACE(std::string(t1.image) + ", " + k.contrast);
            Volume remapped = image.vol;
            if (k.csf_gm_wm[2] > 0) {
                const double xs[4] = {0, c[0], c[1], c[2]};
                const double ys[4] = {0, k.csf_gm_wm[0] * c[2], k.csf_gm_wm[1] * c[2], k.csf_gm_wm[2] * c[2]};
                for (float& v : remapped.data) {
                    if (v >= xs[3]) {
                        v = static_cast<float>(ys[3]);
                        continue;
                    }
                    int j = 0;
                    while (v > xs[j + 1]) ++j;
                    v = static_cast<float>(ys[j] + (v - xs[j]) / (xs[j + 1] - xs[j]) * (ys[j + 1] - ys[j]));
                }
            }
            for (const bool by_brightness : {false, true}) {
                // By brightness: the tissues named as a network that learnt on
                // T1 images may name them, brightest white matter, so that
                // their order always looks like a T1's; only where the
                // brightest tissue lies tells.
                std::vector<uint8_t> named = labels;
                if (by_brightness) {
                    std::vector<float> values;
                    for (size_t i = 0; i < labels.size(); ++i)
                        if (labels[i] != BG) values.push_back(remapped.data[i]);
                    const std::array<double, 3> r = tissue_centres(values);
                    for (size_t i = 0; i < labels.size(); ++i) {
                        if (labels[i] == BG) continue;
                        const float v = remapped.data[i];
                        named[i] = v < (r[0] + r[1]) / 2 ? CSF : v < (r[1] + r[2]) / 2 ? GM : WM;
                    }
                }
                const LabelMeasures m =
                    measure_labels(remapped, named, image.spacing, voxel_ml(image.ras_affine), legend);
                ASSERT_TRUE(m.depth.decided());
                std::printf("%-24s %-46s %-13s %.2f\n", t1.image, k.contrast,
                            by_brightness ? "by brightness" : "by anatomy", m.depth.ratio());
                // The margin on either side of the bound, so that the choice
                // of remap does not decide the outcome.
                if (k.flagged)
                    EXPECT_LT(m.depth.ratio(), kBrightDepthMinRatio - 0.1) << "by brightness " << by_brightness;
                else
                    EXPECT_GT(m.depth.ratio(), kBrightDepthMinRatio + 0.1) << "by brightness " << by_brightness;
                const std::vector<InputConcern> found = contrast_concerns(m.wm_mean, m.gm_mean, m.csf_mean, m.depth);
                EXPECT_EQ(found.size(), k.flagged ? 1u : 0u) << "by brightness " << by_brightness;
                if (!found.empty()) {
                    EXPECT_EQ(found[0].code, "not_t1_contrast");
                }
                // Named by brightness, the tissue order alone looks like a T1's.
                if (by_brightness) {
                    EXPECT_TRUE(contrast_concerns(m.wm_mean, m.gm_mean, m.csf_mean).empty());
                }
            }
        }
    }
}

TEST(InputChecks, ContrastSentencesAndUndecidedCases) {
    // Too little brain deeper than 15 mm (a small field of view, a slab)
    // leaves the depth undecided.
    std::vector<uint8_t> slab(8 * 40 * 40, 1);
    std::vector<float> flat(slab.size(), 1.0f);
    EXPECT_FALSE(depth_contrast(flat.data(), slab, 8, 40, 40, {1.0, 1.0, 1.0}).decided());
    // Without CSF labels the order is undecided: no flag.
    EXPECT_TRUE(contrast_concerns(80, 110, NAN).empty());
    EXPECT_EQ(contrast_concerns(90, 110, 20)[0].note,
              "mean intensity in white matter 90, grey matter 110, CSF 20: not the T1 order white > grey > CSF (a "
              "FLAIR, T2 or PD image?)");
    DepthContrast shallow;
    shallow.bright_mean_depth_mm = 9.5, shallow.mean_depth_mm = 10.0;
    EXPECT_EQ(contrast_concerns(110, 80, 40, shallow)[0].note,
              "the brightest quarter of the brain lies 9.5 mm deep on average, 0.95 times the brain's mean depth of "
              "10.0 mm: on a T1 it is white matter, the brain's core, at least 1.18 times (a FLAIR, T2 or PD image?)");
    DepthContrast deep = shallow;
    deep.bright_mean_depth_mm = 13.0;
    EXPECT_TRUE(contrast_concerns(110, 80, 40, deep).empty());
}

TEST(StudyTable, ReadsBackWhatItWrites) {
    const std::vector<ClassInfo> legend = class_legend(spm_opts());
    std::vector<StudyRow> rows(3);
    rows[0] = {"sub-01", "", "sub-01/anat/sub-01_T1w.nii.gz", "sub-01/figures/sub-01_dseg.png",
               {600.25, 500, 300, 1, 2, 3}, 0, 0, {}, {}, "ok", "", {}};
    // A tab or line break in a name would shift every later column.
    rows[1] = {"sub-0\t2", "ses-a", "odd\nname.nii", "p.png", {1, 2, 3, 4, 5, 6}, 0, 0, {}, {}, "ok", "", {}};
    rows[2] = {"sub-03", "ses-1", "c.nii.gz", "c.png", {0, 0, 0, 0, 0, 7}, 0, 0, {}, {}, "ok", "", {}};
    for (StudyRow& r : rows) assess(r, legend, whole_t1_brain());
    const StudyTable t = parse_study_tsv(study_tsv(rows, legend));
    EXPECT_EQ(t.header, study_header(legend));
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0].session, "");
    EXPECT_EQ(t.rows[1].participant, "sub-0 2");
    EXPECT_EQ(t.rows[1].image, "odd name.nii");
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(t.rows[i].ml, rows[i].ml);
        EXPECT_EQ(t.rows[i].flags, rows[i].flags);
        EXPECT_EQ(t.rows[i].notes, rows[i].notes);
        EXPECT_DOUBLE_EQ(t.rows[i].brain_ml, rows[i].brain_ml);
    }
    EXPECT_THROW(parse_study_tsv("input,output\n"), std::runtime_error);
    EXPECT_THROW(parse_study_tsv(study_header(legend) + "\nsub-01\tshort\n"), std::runtime_error);
}

TEST(StudyTable, SummedProbabilitiesAreExtraColumns) {
    const std::vector<ClassInfo> legend = class_legend(spm_opts());
    std::vector<StudyRow> rows(2);
    rows[0] = {"sub-01", "", "a.nii.gz", "a.png", {900, 600, 500, 300, 0, 0}, 0, 0, {}, {}, "ok", "", {}};
    rows[0].prob_ml = {899, 610.5, 480.25, 309.25, 0.5, 0.5};
    assess(rows[0], legend, whole_t1_brain());
    rows[1] = failed_row("sub-02", "", "b.nii.gz", "broken");
    const std::string text = study_tsv(rows, legend);
    const std::string header = text.substr(0, text.find('\n'));
    EXPECT_NE(header.find("\tintracranial_ml\tbrain_ml\tbackground_prob_ml\tgm_prob_ml\twm_prob_ml\tcsf_prob_ml"
                          "\tbone_prob_ml\tsoft_tissue_prob_ml\tflags\t"),
              std::string::npos)
        << header;
    // The label volumes decide the sums, never the probabilities.
    EXPECT_DOUBLE_EQ(rows[0].intracranial_ml, 1400);
    EXPECT_DOUBLE_EQ(rows[0].brain_ml, 1100);
    const StudyTable t = parse_study_tsv(text);
    // Tables with and without the probability columns are of one kind.
    EXPECT_EQ(t.header, study_header(legend));
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0].ml, rows[0].ml);
    EXPECT_EQ(t.rows[0].prob_ml, rows[0].prob_ml);
    EXPECT_TRUE(t.rows[1].failed());
    EXPECT_TRUE(t.rows[1].prob_ml.empty());
    // A row without maps among rows with them: empty cells, read back as none.
    std::vector<StudyRow> mixed = {rows[0], rows[0]};
    mixed[1].prob_ml.clear();
    const StudyTable m = parse_study_tsv(study_tsv(mixed, legend));
    EXPECT_EQ(m.rows[0].prob_ml, rows[0].prob_ml);
    EXPECT_TRUE(m.rows[1].prob_ml.empty());
    EXPECT_EQ(m.rows[1].ml, rows[0].ml);
}

TEST(StudyTable, FailedImagesKeepTheirRowWithoutVolumes) {
    const std::vector<ClassInfo> legend = class_legend(spm_opts());
    std::vector<StudyRow> rows(2);
    rows[0] = {"sub-01", "", "a.nii.gz", "a.png", {900, 600, 500, 300, 0, 0}, 0, 0, {}, {}, "ok", "", {}};
    assess(rows[0], legend, whole_t1_brain());
    rows[1] = failed_row("sub-02", "ses-1", "b.nii.gz", "gzip decode failed (corrupt stream)");
    const std::string text = study_tsv(rows, legend);
    // Empty volume cells, not zeros, so that no column mean counts the image.
    EXPECT_NE(text.find("\nsub-02\tses-1\tb.nii.gz\t\t\t\t\t\t\t\t\t\t\t\tfailed\t"
                        "gzip decode failed (corrupt stream)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\t\t\tok\t\n"), std::string::npos) << text;
    const StudyTable t = parse_study_tsv(text);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0].status, "ok");
    EXPECT_EQ(t.rows[0].ml, rows[0].ml);
    EXPECT_TRUE(t.rows[1].failed());
    EXPECT_TRUE(t.rows[1].ml.empty());
    EXPECT_EQ(t.rows[1].error, "gzip decode failed (corrupt stream)");

    // A row file of an older korvane (no status columns) is read as "ok"
    // under today's header, so a rerun keeps it in the table.
    const std::string old_header = "participant_id\tsession_id\timage\tqc_picture\tbackground_ml\tgm_ml\twm_ml\tcsf_ml"
                                   "\tbone_ml\tsoft_tissue_ml\tintracranial_ml\tbrain_ml\tflags\tflag_notes";
    const StudyTable old = parse_study_tsv(old_header + "\nsub-01\tn/a\ta.nii.gz\ta.png\t900\t600\t500\t300\t0\t0"
                                                        "\t1400\t1100\tborder\tsome note\n");
    EXPECT_EQ(old.header, study_header(legend));
    ASSERT_EQ(old.rows.size(), 1u);
    EXPECT_EQ(old.rows[0].status, "ok");
    EXPECT_DOUBLE_EQ(old.rows[0].brain_ml, 1100);
    EXPECT_EQ(old.rows[0].flags, std::vector<std::string>{"border"});
    EXPECT_EQ(old.rows[0].notes, std::vector<std::string>{"some note"});
}

TEST(ClassLegend, NamesTissuesAndDistinctColours) {
    const std::vector<ClassInfo> spm = class_legend(spm_opts());
    ASSERT_EQ(spm.size(), 6u);
    // In the order of the files' codes: 0 is background, as every viewer
    // and BIDS tool takes it.
    const char* abbreviations[6] = {"BG", "GM", "WM", "CSF", "BONE", "ST"};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(spm[k].abbreviation, abbreviations[k]);

    const std::vector<ClassInfo> full = class_legend(Opts());
    ASSERT_EQ(full.size(), 18u);
    // Model classes: 0 background, 1 GM, 2 WM, 3 CSF, 13 bone, 14 soft tissue.
    const struct {
        int index;
        const char* abbreviation;
        Tissue tissue;
    } named[] = {{0, "BG", Tissue::background}, {1, "GM", Tissue::gm},    {2, "WM", Tissue::wm},
                 {3, "CSF", Tissue::csf},       {13, "BONE", Tissue::bone}, {14, "ST", Tissue::soft_tissue},
                 {4, "CSF4", Tissue::csf},      {5, "GM5", Tissue::gm}, {15, "BONE15", Tissue::bone},
                 {16, "ST16", Tissue::soft_tissue}, {17, "GM17", Tissue::gm}};
    for (const auto& n : named) {
        EXPECT_EQ(full[n.index].abbreviation, n.abbreviation) << n.index;
        EXPECT_EQ(full[n.index].tissue, n.tissue) << n.index;
    }
    // Every class other than background must be told apart in a picture.
    for (size_t a = 1; a < full.size(); ++a)
        for (size_t b = a + 1; b < full.size(); ++b)
            EXPECT_NE(full[a].rgb, full[b].rgb) << a << " and " << b;
}

TEST(ClassLegend, TissuesThatMeetStayApartWhenBlended) {
    // Blended half over the same grey, as the QC picture draws them, the
    // colours of tissues that share a border differ by at least 50 (RGB
    // distance). Bone in yellow came to 48 from grey matter's orange.
    const std::vector<ClassInfo> spm = class_legend(spm_opts());
    auto blended = [&](int k) {
        std::array<double, 3> c{};
        for (int ch = 0; ch < 3; ++ch) c[ch] = 0.5 * 128 + 0.5 * spm[k].rgb[ch];
        return c;
    };
    const int gm = 1, wm = 2, csf = 3, bone = 4, st = 5;
    const int meet[][2] = {{gm, wm}, {gm, csf}, {wm, csf}, {csf, bone}, {bone, st}, {gm, bone}, {gm, st}};
    for (const auto& m : meet) {
        const std::array<double, 3> a = blended(m[0]), b = blended(m[1]);
        const double distance = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                          (a[2] - b[2]) * (a[2] - b[2]));
        EXPECT_GE(distance, 50.0) << spm[m[0]].name << " and " << spm[m[1]].name;
    }
}

TEST(QcIndex, EscapesNamesAndPutsFlaggedFirst) {
    StudyRow fine{"sub-01", "", "a.nii", "a.png", {1}, 0, 0, {}, {}, "ok", "", {}};
    StudyRow flagged{"sub-02", "", "b<script>.nii", "b\".png", {1}, 0, 0, {"border"}, {"labels touch"}, "ok", "", {}};
    const std::string html = qc_index_html({fine, flagged}, {"gm"}, "t & u");
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("b&lt;script&gt;.nii"), std::string::npos);
    EXPECT_NE(html.find("src=\"b%22.png\""), std::string::npos);
    EXPECT_NE(html.find("t &amp; u"), std::string::npos);
    EXPECT_LT(html.find("b&lt;script"), html.find("a.nii"));
}

TEST(QcIndex, FailedImagesFirstWithTheirErrorAndNoPicture) {
    StudyRow fine{"sub-01", "", "a.nii", "a.png", {1}, 0, 0, {}, {}, "ok", "", {}};
    StudyRow flagged{"sub-02", "", "b.nii", "b.png", {1}, 0, 0, {"border"}, {"labels touch"}, "ok", "", {}};
    const StudyRow broken = failed_row("sub-03", "", "c.nii", "gzip decode failed (corrupt stream) <&>");
    const std::string html = qc_index_html({fine, flagged, broken}, {"gm"}, "t");
    EXPECT_NE(html.find(">3 images, 1 failed, 1 flagged (shown first).<"), std::string::npos) << html;
    EXPECT_NE(html.find("failed: gzip decode failed (corrupt stream) &lt;&amp;&gt;"), std::string::npos);
    EXPECT_LT(html.find("c.nii"), html.find("b.nii"));
    EXPECT_LT(html.find("b.nii"), html.find("a.nii"));
    EXPECT_EQ(html.find("QC picture of c.nii"), std::string::npos);
    EXPECT_NE(qc_index_html({fine}, {"gm"}, "t").find(">1 image, 0 failed, 0 flagged (shown first).<"),
              std::string::npos);
}

TEST(JsonString, FileNameBytesGiveValidJson) {
    const struct {
        std::string bytes;
        std::string json;
    } cases[] = {
        {"sub-01_T1w", "\"sub-01_T1w\""},
        {"a\"b\\c\n\x1b", "\"a\\\"b\\\\c\\u000a\\u001b\""},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\xa7\xa0", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\xa7\xa0\""},
        {"\xff", "\"\\ufffd\""},                       // never a UTF-8 byte
        {"\x80x", "\"\\ufffdx\""},                     // continuation without a lead
        {"\xc0\x80", "\"\\ufffd\\ufffd\""},            // overlong NUL
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},   // surrogate D800
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},            // cut short by the end
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.bytes), c.json) << c.bytes;
}

TEST(QcIndex, PictureLinksSurviveAnyFileName) {
    const struct {
        std::string path;
        std::string href;
    } cases[] = {
        {"sub-01/figures/sub-01_dseg.png", "sub-01/figures/sub-01_dseg.png"},
        {"sub-01/figures/sub-01_acq-#1_dseg.png", "sub-01/figures/sub-01_acq-%231_dseg.png"},  // a fragment
        {"sub-01/figures/a%41\t\n.png", "sub-01/figures/a%2541%09%0A.png"},  // "%41" is not "A"
        {"sub-a:b/f.png", "sub-a%3Ab/f.png"},                                  // not a scheme
        {"sub-01/\xff\\\"<.png", "sub-01/%FF%5C%22%3C.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_path_escape(c.path), c.href) << c.path;
}

}  // namespace
}  // namespace korv
