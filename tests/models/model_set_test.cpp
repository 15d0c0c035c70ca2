// The model set: each file read once, its digest that of the bytes read
// (sha256sum is the oracle), its declarations, and engines that run the
// bytes the set holds whatever has become of the file since.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/inference/engine.h"
#include "core/models/model_set.h"
#include "tests/common/file_text.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_models.h"

namespace {

namespace fs = std::filesystem;
using korv_test::model_path;

std::string sha256sum_of(const std::string& path) {
    FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run sha256sum");
    char hex[65] = {};
    const size_t n = std::fread(hex, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(hex, n);
}


std::vector<float> scores_of(const korv::ModelFile& model, const std::vector<float>& tile) {
    auto engine = korv::make_engine(model, {4, 5, 6}, 1, "cpu", korv::EngineTuning{}, false);
    std::vector<float> out(static_cast<size_t>(engine->num_classes()) * tile.size());
    engine->run_tile(tile.data(), out.data());
    return out;
}

TEST(ModelSet, HoldsEachFileOnceWithItsDigestAndDeclarations) {
    const std::string linear = model_path("linear18.onnx"), both = model_path("linear18_spacing.onnx");
    const korv::ModelSet set = korv::ModelSet::read({linear, both, linear});
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set.paths(), (std::vector<std::string>{linear, both, linear}));
    for (size_t m = 0; m < set.size(); ++m) {
        SCOPED_TRACE(set[m].path());
        EXPECT_EQ(set[m].bytes(), korv_test::file_text(set[m].path()));
        EXPECT_EQ(set[m].sha256(), sha256sum_of(set[m].path()));
    }
    // A path named twice is one member: read once, held once.
    EXPECT_EQ(&set[0], &set[2]);
    EXPECT_EQ(set.held_bytes(), static_cast<int64_t>(fs::file_size(linear) + fs::file_size(both)));

    // What the metadata declare, through one reader: python3-onnx wrote
    // {"spatial_multiple": "4", "spacing_mm": "1.5"} into the second.
    EXPECT_EQ(set[1].declared_spacing(), "1.5");
    EXPECT_EQ(set[1].spatial_multiple(), 4);
    EXPECT_FALSE(set[1].declared_refinement().has_value());
    EXPECT_FALSE(set[0].declared_spacing().has_value());
    EXPECT_FALSE(set[0].spatial_multiple().has_value());
    const korv::ModelFile bad = korv::ModelFile::read(model_path("bad_multiple.onnx"));
    try {
        (void)bad.spatial_multiple();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ORT: " + model_path("bad_multiple.onnx") +
                                             " has metadata spatial_multiple='four'; it must be an integer from 1 "
                                             "to 1024");
    }
}

TEST(ModelSet, UnreadableFilesAreRefused) {
    korv_test::TempDir dir;
    fs::create_directory(dir / "folder.onnx");
    for (const std::string& path : {dir / "missing.onnx", dir / "folder.onnx"}) {
        SCOPED_TRACE(path);
        try {
            korv::ModelSet::read({model_path("linear18.onnx"), path});
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read model file " + path);
        }
    }
}

// What runs is what was read and hashed: a file deleted, or replaced by
// another model, after the set was made changes neither.
TEST(ModelSet, EnginesRunTheBytesTheSetHolds) {
    korv_test::TempDir dir;
    const std::string kept = dir / "kept.onnx", replaced = dir / "replaced.onnx";
    fs::copy_file(model_path("linear18.onnx"), kept);
    fs::copy_file(model_path("linear18.onnx"), replaced);
    std::vector<float> tile(4 * 5 * 6);
    for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<float>(i % 11) - 3.0f;
    const std::vector<float> want = scores_of(korv::ModelFile::read(model_path("linear18.onnx")), tile);
    const std::vector<float> other = scores_of(korv::ModelFile::read(model_path("linear18_alt.onnx")), tile);
    ASSERT_NE(want, other);

    const korv::ModelSet set = korv::ModelSet::read({kept, replaced});
    const std::string digest = set[1].sha256();
    fs::remove(kept);
    fs::remove(replaced);
    fs::copy_file(model_path("linear18_alt.onnx"), replaced);
    EXPECT_EQ(scores_of(set[0], tile), want);
    EXPECT_EQ(scores_of(set[1], tile), want);
    EXPECT_EQ(set[1].sha256(), digest);
    EXPECT_NE(set[1].sha256(), sha256sum_of(replaced));
}

// Bytes do not say where a model's external tensors are: they are found
// beside the model file, as when the session was built from the file,
// whatever the working folder.
TEST(ModelSet, ExternalTensorsAreFoundBesideTheModel) {
    std::vector<float> tile(4 * 5 * 6);
    for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<float>(i % 7) - 2.0f;
    korv_test::TempDir elsewhere;
    const fs::path was = fs::current_path();
    fs::current_path(elsewhere.path());
    const korv::ModelFile external = korv::ModelFile::read(model_path("linear18_external.onnx"));
    EXPECT_EQ(scores_of(external, tile), scores_of(korv::ModelFile::read(model_path("linear18.onnx")), tile));
    fs::current_path(was);
}

}  // namespace
