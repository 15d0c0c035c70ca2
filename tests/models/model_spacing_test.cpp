// The spacing models declare: the metadata reader on generated and
// hand-built ONNX bytes, and which spacing a call runs at.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/korv_log.h"
#include "core/models/model_spacing.h"
#include "core/models/onnx_structure.h"
#include "core/options/option_rules.h"
#include "tests/common/console_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/common/model_bytes.h"
#include "tests/common/test_models.h"

namespace {

using korv_test::model_path;

// Throws on a file that cannot be opened: empty bytes would yield no metadata, which is just what
// several checks expect, and they would pass without a model.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The length goes along with the pointer because model bytes may contain zeros. No entry gives
// nullopt, which differs from an entry whose value is the empty string.
std::optional<std::string> metadata_of(const std::string& bytes, const std::string& key = "spacing_mm") {
    return korv::onnx_metadata_value(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), key);
}

using korv_test::bytes_of;
using korv_test::entry;
using korv_test::field;
using korv_test::model_with;

// python3-onnx wrote {"spatial_multiple": "4", "spacing_mm": "1.5"} last in
// the file, so no strict prefix holds the spacing: a file cut short
// declares none.
TEST(OnnxMetadata, GeneratedModelAndEveryPrefix) {
    const std::string model = read_bytes(model_path("linear18_spacing.onnx"));
    EXPECT_EQ(metadata_of(model), "1.5");
    EXPECT_EQ(metadata_of(model, "spatial_multiple"), "4");
    EXPECT_EQ(metadata_of(model, "producer"), std::nullopt);
    EXPECT_EQ(metadata_of(read_bytes(model_path("linear18.onnx"))), std::nullopt);
    // Each prefix is a string of its own, not a shorter length over the whole model, so a read
    // past the cut leaves its buffer.
    for (size_t n = 0; n < model.size(); ++n)
        EXPECT_EQ(metadata_of(model.substr(0, n)), std::nullopt) << "prefix of " << n << " bytes";
    // Any byte overwritten: an answer or none, never a read out of bounds
    // (the sanitizer build runs this too) nor an exception.
    for (size_t i = 0; i < model.size(); ++i) {
        // In a varint the top bit says that another byte follows. 0x00 and 0x7f end one with the
        // low bits all clear or all set; 0x80 and 0xff do the same but run on into the next byte.
        for (int byte : {0x00, 0x7f, 0x80, 0xff}) {
            std::string damaged = model;
            damaged[i] = static_cast<char>(byte);
            EXPECT_NO_THROW(metadata_of(damaged)) << "byte " << i << " set to " << byte;
        }
    }
}

// A tag byte is the field number times 8 plus the wire type: 0x72 is field 14 (metadata_props)
// with a length, 0x0a is field 1 (the key) with a length, and 0x70 is field 14 as a varint.
TEST(OnnxMetadata, HandBuiltBytes) {
    struct Row {
        const char* what;
        std::string bytes;
        std::optional<std::string> want;
    };
    // The first byte '<' is 0x3c, which reads as field 7 with wire type 4: the end of a group that
    // was never begun.
    const std::string html = "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n";
    // Damage voids the whole answer, even when a good entry stands before or after it, whereas
    // unknown but well-formed fields are skipped. The length of 2^64 - 1 would wrap if added to an
    // offset, so it has to be compared with the bytes that remain.
    const Row rows[] = {
        {"the entry", model_with(entry("spacing_mm", "1")), "1"},
        {"another key only", model_with(entry("spatial_multiple", "4")), std::nullopt},
        {"keys that share a prefix with it", model_with(entry("spacing", "2") + entry("spacing_mm_x", "3")),
         std::nullopt},
        {"the last of two entries with the key", model_with(entry("spacing_mm", "1") + entry("spacing_mm", "2")),
         "2"},
        {"an entry before the graph", entry("spacing_mm", "1") + model_with(""), "1"},
        {"value before key", model_with(field(14, field(2, "1") + field(1, "spacing_mm"))), "1"},
        {"an unknown varint field inside the entry",
         model_with(field(14, field(1, "spacing_mm") + bytes_of({0x18, 5}) + field(2, "1"))), "1"},
        {"no value field reads as empty", model_with(field(14, field(1, "spacing_mm"))), ""},
        {"empty input", "", std::nullopt},
        {"a web page", html, std::nullopt},
        // damage
        {"an entry running past the end", model_with(bytes_of({0x72, 20}) + field(1, "spacing_mm")), std::nullopt},
        {"a key longer than its entry, inside the file",
         model_with(bytes_of({0x72, 4, 0x0a, 10, 's', 'p'}) + entry("spacing_mm", "1")), std::nullopt},
        {"a key of wire type 0", model_with(field(14, bytes_of({0x08, 1}) + field(2, "1"))), std::nullopt},
        {"metadata_props of wire type 0", model_with(bytes_of({0x70, 1}) + entry("spacing_mm", "1")), std::nullopt},
        {"an unterminated varint inside the entry", model_with(bytes_of({0x72, 2, 0x0a, 0xff})), std::nullopt},
        {"an entry length of 2^64 - 1",
         model_with(bytes_of({0x72, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})), std::nullopt},
        {"a group (wire type 3) after a good entry", model_with(entry("spacing_mm", "1") + bytes_of({0x0b})),
         std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(metadata_of(r.bytes), r.want) << r.what;
}

class ModelSpacing : public testing::Test {
protected:
    // The verbose setting outlives the fixture, so TearDown switches it off again for the tests
    // that follow. Clearing the console keeps earlier output out of the comparisons.
    void SetUp() override {
        korv::set_verbose(true);
        korv_test::clear_console();
    }
    void TearDown() override { korv::set_verbose(false); }

    // A model file declaring `spacing_mm`, or nothing when it is empty.
    std::string write_model(const std::string& name, const std::optional<std::string>& spacing_mm) {
        // nullopt leaves the spacing entry out, while an empty string is written as an entry with
        // an empty value. The spatial_multiple entry is there in both cases, so a model without a
        // spacing still has metadata.
        const std::string path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out << model_with(entry("spatial_multiple", "4") + (spacing_mm ? entry("spacing_mm", *spacing_mm) : ""));
        // The stream is closed on return, so the caller can read the complete file at once.
        return path;
    }

    // GoogleTest builds a new fixture for each test, so the tests can reuse file names without
    // meeting each other's models.
    korv_test::TempDir dir_;
};

TEST_F(ModelSpacing, GivenWinsAgreementIsAdoptedElseTheDefault) {
    // "1.5" and "1.50" differ as text but not as numbers, so these two models must count as
    // agreeing.
    const std::string a = write_model("a.onnx", "1.5"), a_again = write_model("b.onnx", "1.50"),
                      c = write_model("c.onnx", "1"), none = write_model("none.onnx", std::nullopt),
                      generated = model_path("linear18_spacing.onnx");
    struct Row {
        const char* what;
        std::optional<double> given_mm;
        std::vector<std::string> models;
        float want_mm;
        std::vector<std::string> console;
    };
    // An empty console list means that nothing may be printed: a given spacing overrides the
    // models without a word, and so does the default when no model declares one.
    const Row rows[] = {
        {"a given spacing stands", 3.0, {a, a_again}, 3.0f, {}},
        {"a given spacing equal to the default stands too", 0.75, {a}, 0.75f, {}},
        {"one generated model", std::nullopt, {generated}, 1.5f, {"[spacing]  1.5 mm, declared by the model"}},
        {"all agree, written differently", std::nullopt, {a, a_again}, 1.5f,
         {"[spacing]  1.5 mm, declared by the models"}},
        {"none declares", std::nullopt, {none, none}, 0.75f, {}},
        {"they disagree", std::nullopt, {a, c}, 0.75f,
         {"[warn]     the models declare different spacings (a.onnx 1.5 mm, c.onnx 1 mm): running at 0.75 mm"}},
        {"one declares, the other not", std::nullopt, {a, none}, 0.75f,
         {"[warn]     the models declare different spacings (a.onnx 1.5 mm, none.onnx none): running at 0.75 mm"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        korv_test::clear_console();
        korv::Opts opts;
        // Goes through apply_option rather than setting opts.spacing, because the value alone
        // cannot tell a given 0.75 from the default 0.75. In the second row the model's 1.5 would
        // otherwise win.
        if (r.given_mm) korv::apply_option(opts, "spacing", korv::OptionValue::of_number(*r.given_mm));
        korv::adopt_model_spacing(opts, korv::ModelSet::read(r.models));
        EXPECT_FLOAT_EQ(opts.spacing, r.want_mm);
        EXPECT_EQ(korv_test::console_lines(), r.console);
    }
}

TEST_F(ModelSpacing, ValuesThatAreNoSpacingKeepTheDefault) {
    // The good model is there to show that a bad value is not simply passed over: the run falls
    // back to 0.75 and does not take the 1 mm of the other model.
    const std::string good = write_model("good.onnx", "1");
    // Several of these would get through a plain strtod: it skips the leading blank, takes the
    // plus sign, nan and inf, and stops at " mm". 1e39 is finite as a double but beyond the
    // largest float, about 3.4e38.
    for (const char* text : {"1 mm", " 1", "+1", "0", "-1", "nan", "inf", "1e39", ""}) {
        SCOPED_TRACE(text);
        korv_test::clear_console();
        korv::Opts opts;
        // bad.onnx is overwritten on each pass, and the set is read anew after that, so each value
        // is seen on its own.
        korv::adopt_model_spacing(opts, korv::ModelSet::read({good, write_model("bad.onnx", text)}));
        EXPECT_FLOAT_EQ(opts.spacing, 0.75f);
        // The whole console is compared, so this one warning must not be joined by a second one
        // about disagreeing models.
        EXPECT_EQ(korv_test::console_lines(),
                  std::vector<std::string>{"[warn]     bad.onnx declares spacing_mm '" + std::string(text) +
                                           "', which is not a number of millimetres > 0: running at 0.75 mm"});
    }
}

// The set that the spacing is taken from cannot be made without every
// file: the run needs them all, whatever the spacing.
TEST_F(ModelSpacing, AnUnreadableFileIsAnError) {
    const std::string missing = dir_ / "missing.onnx";
    try {
        // The readable model comes first, so the error must come from the second file and name its
        // path.
        korv::ModelSet::read({write_model("good.onnx", "1"), missing});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read model file " + missing);
    }
}

}  // namespace
