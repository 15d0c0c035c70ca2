// The whole pipeline from a model set whose files are gone: the shipped
// ensemble (spacing and refinement declared, a bias field fitted between
// two runs of the networks) on Colin27 under a memory budget, so that the
// memory plan measures both models too. Every stage must take the models
// from the set; one that opened a file would fail on the deleted copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/base/korv_log.h"
#include "core/models/model_set.h"
#include "core/nifti/nifti_io.h"
#include "core/segment/pipeline.h"
#include "core/segment/segment_nifti.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const char kBrain[] = "/usr/share/mricron/templates/ch2bet.nii.gz";

std::vector<uint8_t> labels_of(const korv::NiftiImage& image, const korv::ModelSet& models) {
    korv::Opts opts;
    opts.thread = 2;
    opts.compute = "cpu";
    opts.max_memory_mib = 8192;
    opts.spacing = 2.0f;
    opts.spacing_given = true;
    const korv::NiftiSegmentation done = korv::segment_nifti(image, models, opts);
    return std::vector<uint8_t>(done.labels(), done.labels() + done.voxels());
}

TEST(ModelSetPipeline, RunsWithTheFilesDeleted) {
    if (!fs::exists(kBrain)) GTEST_SKIP() << kBrain << " is not installed";
    korv_test::TempDir dir;
    ::setenv("KORVANE_CACHE_DIR", (dir / "cache").c_str(), 1);
    korv::set_verbose(false);
    std::vector<std::string> copies;
    for (const char* name : {"korvane_fold0.onnx", "korvane_fold1.onnx"}) {
        copies.push_back(dir / name);
        fs::copy_file(fs::path(KORV_SHIPPED_DIR) / name, copies.back());
    }
    const korv::NiftiImage image = korv::load_nifti_ras(kBrain);

    const std::vector<uint8_t> from_files = labels_of(image, korv::ModelSet::read(copies));
    EXPECT_GE(std::set<uint8_t>(from_files.begin(), from_files.end()).size(), 4u) << "no tissue found";

    const korv::ModelSet models = korv::ModelSet::read(copies);
    for (const std::string& copy : copies) fs::remove(copy);
    fs::remove_all(dir / "cache");  // the plan measures the models again, from the set
    EXPECT_EQ(labels_of(image, models), from_files);
    ::unsetenv("KORVANE_CACHE_DIR");
}

// The first run of the networks only serves the bias field: the first
// member alone runs it, the whole ensemble the run whose scores are kept.
TEST(ModelSetPipeline, TheFieldComesFromTheFirstMemberAlone) {
    if (!fs::exists(kBrain)) GTEST_SKIP() << kBrain << " is not installed";
    korv::set_verbose(false);
    const korv::NiftiImage image = korv::load_nifti_ras(kBrain);
    korv::Opts opts;
    opts.thread = 2;
    opts.compute = "cpu";
    opts.spacing = 2.0f;
    opts.spacing_given = true;
    const korv::ModelSet models = korv::ModelSet::read(
        {std::string(KORV_SHIPPED_DIR) + "/korvane_fold0.onnx", std::string(KORV_SHIPPED_DIR) + "/korvane_fold1.onnx"});
    const korv::PipelineResult result = korv::run_pipeline(image.vol, image.ras_affine, models, opts);
    EXPECT_EQ(result.sliding.folds.size(), 3u) << "one member for the field, then both";
}

}  // namespace
