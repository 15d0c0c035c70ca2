// What a model declares of the refinement by the image's intensities, and
// what an ensemble of declarations means.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/korv_log.h"
#include "core/models/refinement_declaration.h"
#include "tests/common/console_capture.h"
#include "tests/common/model_bytes.h"
#include "tests/common/temp_dir.h"

namespace {

using korv_test::entry;
using korv_test::model_with;

// Base text of both tests. Cases append further keys to it, such as " purity=8" or "
// variance=pooled", so it must hold none of those itself: a key given twice is refused, as the
// table's row with two iterations shows. The expected console lines below spell out its numbers by
// hand (8 mm, 0.6, 2 iterations), so a change here has to be made there too.
const char kShipped[] = "classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2";

// The table settles only whether a text is accepted. The checks after it look at the values that
// come out, the defaults of keys left out, and the reason given for a refusal.
TEST(IntensityRefinementText, WhatParses) {
    struct Row {
        const char* text;
        bool parses;
    };
    // classes, sigma_mm, weight and iterations are required, in any order; bias_mm and passes are
    // accepted only together, and purity may be left out. Several rows sit right at a limit, so
    // that a shifted bound shows: iterations 10 passes and 11 fails, weight 4 passes and 4.01
    // fails, purity 16 passes and 17 fails. In "sigma_mm=8 mm" the blank leaves "mm" as a word
    // without a key.
    const Row rows[] = {
        {kShipped, true},
        {"iterations=1 weight=2.5 classes=3,1 sigma_mm=4.5", true},
        {"  classes=1,2   sigma_mm=8 weight=0.6 iterations=10 ", true},
        {"classes=1 sigma_mm=8 weight=0.6 iterations=2", false},  // one class: nothing to divide
        {"classes=1,1 sigma_mm=8 weight=0.6 iterations=2", false},
        {"classes=1,-2 sigma_mm=8 weight=0.6 iterations=2", false},
        {"classes=1,,2 sigma_mm=8 weight=0.6 iterations=2", false},
        {"classes=1,2, sigma_mm=8 weight=0.6 iterations=2", false},
        {"classes=1,2 sigma_mm=0 weight=0.6 iterations=2", false},
        {"classes=1,2 sigma_mm=nan weight=0.6 iterations=2", false},
        {"classes=1,2 sigma_mm=8 weight=-1 iterations=2", false},
        {"classes=1,2 sigma_mm=8 weight=inf iterations=2", false},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=0", false},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=11", false},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=1.5", false},
        {"classes=1,2 sigma_mm=8 mm weight=0.6 iterations=2", false},
        {"classes=1,2 sigma_mm=8 weight=0.6", false},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=2 iterations=2", false},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=2 extra=1", false},
        {"", false},
        {"classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2 bias_mm=20 passes=2", true},
        {"passes=1 classes=1,2 sigma_mm=8 weight=0.6 iterations=2 bias_mm=20", true},
        {"classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2 bias_mm=20", false},
        {"classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2 passes=2", false},
        {"classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2 bias_mm=0 passes=2", false},
        {"classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2 bias_mm=20 passes=5", false},
        {"classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2 bias_mm=20 passes=0", false},
        // Numbers beyond what they can mean: weight 10000 let the intensity
        // alone turn 59,000 brain voxels into soft tissue; 1e-300 was
        // printed as "weight 0".
        {"classes=1,2 sigma_mm=8 weight=10000 iterations=2", false},
        {"classes=1,2 sigma_mm=8 weight=4.01 iterations=2", false},
        {"classes=1,2 sigma_mm=8 weight=4 iterations=2", true},
        {"classes=1,2 sigma_mm=8 weight=1e-300 iterations=2", false},
        {"classes=1,2 sigma_mm=8 weight=0.05 iterations=2", true},
        {"classes=1,2 sigma_mm=1e-3 weight=0.6 iterations=2", false},
        {"classes=1,2 sigma_mm=1e4 weight=0.6 iterations=2", false},
        {"classes=1,2 sigma_mm=100 weight=0.6 iterations=2", true},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=2 bias_mm=1e-30 passes=2", false},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=2 bias_mm=9999 passes=2", false},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=2 bias_mm=200 passes=2", true},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=2 purity=8", true},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=2 purity=16", true},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=2 purity=17", false},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=2 purity=0", false},
        {"classes=1,2 sigma_mm=8 weight=0.6 iterations=2 purity=2.5", false},
    };
    // The rows have no names, so the text itself is printed to identify the one that failed.
    for (const Row& r : rows) EXPECT_EQ(korv::parse_intensity_refinement(r.text).has_value(), r.parses) << r.text;
    const auto r = korv::parse_intensity_refinement("iterations=3 weight=2.5 classes=3,1 sigma_mm=4.5");
    ASSERT_TRUE(r);
    // The classes keep the order in which they were written; sorting them to 1,3 would fail here.
    EXPECT_EQ(r->classes, (std::vector<int>{3, 1}));
    EXPECT_FLOAT_EQ(r->sigma_mm, 4.5f);
    EXPECT_FLOAT_EQ(r->weight, 2.5f);
    EXPECT_EQ(r->iterations, 3);
    // Without bias_mm and passes in the text, the result still says one pass rather than zero.
    EXPECT_EQ(r->passes, 1);
    const auto two = korv::parse_intensity_refinement(std::string(kShipped) + " bias_mm=20 passes=2");
    ASSERT_TRUE(two);
    EXPECT_FLOAT_EQ(two->bias_mm, 20.0f);
    EXPECT_EQ(two->passes, 2);
    // This text names neither variance nor purity, so these two checks pin the defaults: variance
    // per class, purity 1.
    EXPECT_FALSE(two->pooled_variance);
    EXPECT_EQ(two->purity, 1);
    EXPECT_EQ(korv::parse_intensity_refinement(std::string(kShipped) + " purity=8")->purity, 8);
    // The second argument is optional and receives the reason for a refusal: key, value as
    // written, and allowed range. The ensemble's warning about weight=10000 below carries the same
    // wording.
    std::string problem;
    EXPECT_FALSE(korv::parse_intensity_refinement(std::string(kShipped) + " purity=40", &problem));
    EXPECT_EQ(problem, "purity=40 is outside 1 to 16");
    const struct {
        const char* variance;
        // pooled is compared only when the text parses, so its value in the two refused rows has
        // no effect. The last row yields "variance=" with nothing after it, which is refused
        // rather than read as the default.
        bool parses, pooled;
    } variances[] = {{"pooled", true, true}, {"per_class", true, false}, {"shared", false, false}, {"", false, false}};
    for (const auto& v : variances) {
        const auto r = korv::parse_intensity_refinement(std::string(kShipped) + " variance=" + v.variance);
        EXPECT_EQ(r.has_value(), v.parses) << v.variance;
        if (r) EXPECT_EQ(r->pooled_variance, v.pooled) << v.variance;
    }
}

// Gives each test a folder of small model files and a captured console, since what an ensemble
// decides is checked both by its result and by the lines it prints.
class EnsembleRefinement : public testing::Test {
protected:
    // Verbose is on because the tests compare printed lines. The setting lives outside the
    // fixture, so TearDown has to switch it off again for the tests that follow.
    void SetUp() override {
        korv::set_verbose(true);
        korv_test::clear_console();
    }
    void TearDown() override { korv::set_verbose(false); }

    // Writes a model that has spacing_mm and, if given, a refinement, and returns its path.
    // nullopt leaves the entry out altogether, which differs from declaring an empty text. The
    // stream closes as the function returns, so the file is complete before the caller reads it.
    std::string write_model(const std::string& name, const std::optional<std::string>& refinement) {
        const std::string path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out << model_with(entry("spacing_mm", "1") + (refinement ? entry("intensity_refinement", *refinement) : ""));
        return path;
    }

    korv_test::TempDir dir_;
};

// A refinement is adopted when all the models declare the same valid one. Differing, partly
// absent, malformed or out-of-range declarations give no refinement and one warning, without an
// exception; if no model declares any, nothing is printed. An unreadable file does throw.
TEST_F(EnsembleRefinement, AgreementIsAdoptedAnythingElseIsNot) {
    // The file names matter: the warning about differing declarations quotes them, without their
    // folder.
    const std::string a = write_model("a.onnx", kShipped), b = write_model("b.onnx", kShipped),
                      other = write_model("other.onnx", "classes=1,2 sigma_mm=8 weight=0.6 iterations=2"),
                      none = write_model("none.onnx", std::nullopt),
                      bad = write_model("bad.onnx", "classes=1,2,3 sigma_mm=8mm weight=0.6 iterations=2"),
                      with_bias = write_model("bias.onnx", std::string(kShipped) + " bias_mm=20 passes=2"),
                      heavy = write_model("heavy.onnx", "classes=1,2,3 sigma_mm=8 weight=10000 iterations=2");
    struct Row {
        const char* what;
        std::vector<std::string> models;
        // Number of classes the models have; declared classes must lie below it. With 18, classes
        // 1,2,3 fit; with 3 the highest allowed is 2, so the same text is refused.
        int64_t nc;
        bool refined;
        // The complete output expected for the row, so an empty list demands silence.
        std::vector<std::string> console;
    };
    // The [refine] line says "model" or "models" according to how many were given, while the
    // warnings say "the models" even for one. Differing declarations are listed in the order of
    // the paths, with "none" for a model that has no entry.
    const Row rows[] = {
        {"both declare it", {a, b}, 18, true,
         {"[refine]   classes 1,2,3 by the image's own intensities (local means within 8 mm, weight 0.6, "
          "2 iterations), declared by the models"}},
        {"one model", {a}, 18, true,
         {"[refine]   classes 1,2,3 by the image's own intensities (local means within 8 mm, weight 0.6, "
          "2 iterations), declared by the model"}},
        {"with runs on the corrected image", {with_bias}, 18, true,
         {"[refine]   classes 1,2,3 by the image's own intensities (local means within 8 mm, weight 0.6, "
          "2 iterations); the networks run 2 times, on the image corrected for a bias field (20 mm), declared by "
          "the model"}},
        {"none declares", {none, none}, 18, false, {}},
        {"they differ", {a, other}, 18, false,
         {"[warn]     the models declare different intensity refinements (a.onnx '" + std::string(kShipped) +
          "', other.onnx 'classes=1,2 sigma_mm=8 weight=0.6 iterations=2'): the scores are not refined"}},
        {"one declares, the other not", {none, a}, 18, false,
         {"[warn]     the models declare different intensity refinements (none.onnx none, a.onnx '" +
          std::string(kShipped) + "'): the scores are not refined"}},
        {"a text that does not parse", {bad}, 18, false,
         {"[warn]     the models declare intensity_refinement 'classes=1,2,3 sigma_mm=8mm weight=0.6 "
          "iterations=2', which is not a refinement of classes below 18: the scores are not refined"}},
        {"a number beyond its range is named", {heavy}, 18, false,
         {"[warn]     the models declare intensity_refinement 'classes=1,2,3 sigma_mm=8 weight=10000 iterations=2', "
          "whose weight=10000 is outside 0.05 to 4: the scores are not refined"}},
        {"a class the models do not have", {a}, 3, false,
         {"[warn]     the models declare intensity_refinement '" + std::string(kShipped) +
          "', which is not a refinement of classes below 3: the scores are not refined"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Lines pile up across calls, so each row starts from an empty console.
        korv_test::clear_console();
        EXPECT_EQ(korv::ensemble_intensity_refinement(korv::ModelSet::read(r.models), r.nc).has_value(), r.refined);
        EXPECT_EQ(korv_test::console_lines(), r.console);
    }
    // This path is never written, so opening it must fail.
    const std::string missing = dir_ / "missing.onnx";
    try {
        // The first model is readable and valid, which shows that one good declaration does not
        // hide a file that cannot be read. The try block covers both calls, so either may be the
        // one that throws.
        korv::ensemble_intensity_refinement(korv::ModelSet::read({a, missing}), 18);
        // Without this the test would pass silently if nothing were thrown.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // Here the full path is expected, unlike the bare file names in the warnings.
        EXPECT_EQ(std::string(e.what()), "cannot read model file " + missing);
    }
}

}  // namespace
