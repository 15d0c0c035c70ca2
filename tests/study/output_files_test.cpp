// The files of a segmentation without a model: output names and planning,
// digests of what is written, the volume table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files/sha256.h"
#include "core/nifti/nifti_io.h"
#include "study/output_files.h"
#include "study/study_error.h"
#include "study/volume_report.h"
#include "tests/common/file_text.h"

namespace korv {
namespace {

namespace fs = std::filesystem;


// Fresh folder per test, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("korv_study_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(OutputFiles, NamesDerivedFromInputs) {
    const std::pair<std::string, std::string> cases[] = {
        {"sub-01/T1w.nii.gz", "T1w_labels.nii.gz"},
        {"T1w.nii", "T1w_labels.nii.gz"},
        {"T1W.NII.GZ", "T1W_labels.nii.gz"},       // extension in any case
        {"a.b.nii.gz", "a.b_labels.nii.gz"},       // only the NIfTI ending goes
        {"scan", "scan_labels.nii.gz"},            // no ending at all
    };
    for (const auto& c : cases) EXPECT_EQ(output_name_for(c.first, false), c.second) << c.first;
    EXPECT_EQ(output_name_for("x/T1w.nii.gz", true), "T1w_tpm.nii.gz");
}

TEST(OutputFiles, BrainMaskBesideTheOutput) {
    const std::pair<std::string, std::string> cases[] = {
        {"out/T1w_labels.nii.gz", "out/T1w_brain_mask.nii.gz"},
        {"out/T1w_tpm.nii.gz", "out/T1w_brain_mask.nii.gz"},
        {"seg.nii", "seg_brain_mask.nii"},            // the ending stays: plain stays plain
        {"SEG.NII.GZ", "SEG_brain_mask.NII.GZ"},
        {"d_labels/x.nii.gz", "d_labels/x_brain_mask.nii.gz"},  // only the file's own name
        {"_labels.nii", "_labels_brain_mask.nii"},    // a name that is only the suffix keeps it
    };
    for (const auto& c : cases) EXPECT_EQ(mask_name_for(c.first), c.second) << c.first;
}

TEST(OutputFiles, PlanPlacesOutputs) {
    EXPECT_EQ(plan_outputs({"d/a.nii.gz"}, "", "", false), std::vector<std::string>{"d/a_labels.nii.gz"});
    EXPECT_EQ(plan_outputs({"d/a.nii.gz", "e/b.nii"}, "", "out", true),
              (std::vector<std::string>{"out/a_tpm.nii.gz", "out/b_tpm.nii.gz"}));
    EXPECT_EQ(plan_outputs({"a.nii"}, "x.nii", "", false), std::vector<std::string>{"x.nii"});
}

TEST(OutputFiles, PlanRefusesOverwritingInputsOrItself) {
    TempDir tmp;
    const std::string a = (tmp.path / "a.nii.gz").string();
    std::ofstream(a) << "x";
    fs::create_hard_link(a, tmp.path / "link.nii.gz");
    const std::string a_labels = (tmp.path / "a_labels.nii.gz").string();
    struct Case {
        std::vector<std::string> inputs;
        std::string output, outdir;
    };
    const Case cases[] = {
        {{a}, a, ""},                                              // -o is the input
        {{a}, (tmp.path / "sub" / ".." / "a.nii.gz").string(), ""},  // another spelling of it
        {{a}, (tmp.path / "link.nii.gz").string(), ""},            // a hard link to it
        {{a, a_labels}, "", tmp.path.string()},                    // a's output is the second input
        {{a, (tmp.path / "x" / "a.nii").string()}, "", "out"},     // both write out/a_labels.nii.gz
        {{a, a}, "", ""},                                          // the same input twice
    };
    for (const Case& c : cases)
        EXPECT_THROW(plan_outputs(c.inputs, c.output, c.outdir, false), StudyInputError) << c.output;
    // The mask beside an output is refused like the output: here -o is
    // x_labels.nii.gz and the input is the x_brain_mask.nii.gz it would write.
    const std::string mask_input = (tmp.path / "x_brain_mask.nii.gz").string();
    std::ofstream(mask_input) << "x";
    EXPECT_THROW(plan_outputs({mask_input}, (tmp.path / "x_labels.nii.gz").string(), "", false), StudyInputError);
    EXPECT_THROW(refuse_overwrite(a, {a_labels, a}, "no"), StudyInputError);
    EXPECT_NO_THROW(refuse_overwrite(a_labels, {a}, "no"));
}

// The sidecar vouches for its outputs with the digest of the bytes as they
// were written; they must be the bytes on disk, compressed or not, from
// both writers.
TEST(WrittenBytes, DigestIsTheFileOnDisk) {
    TempDir tmp;
    NiftiSpace space;
    space.pixdim = {1.0, 1.0, 1.0};
    const std::vector<int64_t> dims = {7, 5, 3};
    std::vector<uint8_t> voxels(7 * 5 * 3);
    for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = static_cast<uint8_t>(i * 37);
    NiftiFileImage image(dims, 2, space);
    std::copy(voxels.begin(), voxels.end(), image.voxels());
    for (const char* name : {"a.nii", "a.nii.gz"}) {
        for (bool file_image : {false, true}) {
            const std::string path = (tmp.path / name).string();
            Sha256 seen;
            uint64_t n_seen = 0;
            const WrittenBytes sink = [&](const uint8_t* data, size_t n) {
                seen.update(data, n);
                n_seen += n;
            };
            if (file_image)
                image.save(path, sink);
            else
                save_nifti_array(path, voxels.data(), dims, 2, space, NiftiScaling(), sink);
            EXPECT_EQ(n_seen, fs::file_size(path)) << name << " " << file_image;
            EXPECT_EQ(seen.hex_digest(), sha256_hex(korv_test::file_text(path))) << name << " " << file_image;
        }
    }
}

TEST(VolumeReport, MillilitresAndTable) {
    Affine a{};
    a[0] = -1.5f;  // a flipped axis still has a positive volume
    a[5] = 1.5f;
    a[10] = 1.5f;
    a[15] = 1.0f;
    EXPECT_DOUBLE_EQ(voxel_ml(a), 0.003375);
    Affine oblique{};  // 1 mm voxels rotated 45 degrees about z
    oblique[0] = 0.70710678f;
    oblique[1] = -0.70710678f;
    oblique[4] = 0.70710678f;
    oblique[5] = 0.70710678f;
    oblique[10] = 1.0f;
    EXPECT_NEAR(voxel_ml(oblique), 0.001, 1e-9);

    EXPECT_EQ(label_volumes_ml({0, 2, 2, 7}, 3, 0.5), (std::vector<double>{0.5, 0.0, 1.0}));
    // Two planes of two voxels: class 0 holds 0.25 + 1, class 1 holds 0.75 + 0.
    EXPECT_EQ(tpm_volumes_ml({0.25f, 1.0f, 0.75f, 0.0f}, 2, 2, 2.0), (std::vector<double>{2.5, 1.5}));

    Opts spm;
    spm.class_map = 1;
    spm.out_classes = 6;
    const std::vector<ClassInfo> legend = class_legend(spm);
    // In the files' order, background first. Intracranial: grey and white
    // matter and CSF; brain: grey and white matter.
    const std::string csv = volume_csv({{"a,b.nii", "o\"x.nii.gz", {3, 1.0, 2.5, 0.5, 0, 0}, {}}}, legend);
    EXPECT_EQ(csv,
              "input,output,background_ml,gm_ml,wm_ml,csf_ml,bone_ml,soft_tissue_ml,intracranial_ml,brain_ml\n"
              "\"a,b.nii\",\"o\"\"x.nii.gz\",3.0000,1.0000,2.5000,0.5000,0.0000,0.0000,4.0000,3.5000\n");
    // With --tpm the label columns stay; the summed probabilities are extra
    // columns after them.
    const std::string with_maps =
        volume_csv({{"a.nii", "m.nii", {3, 1, 2, 0, 0, 0}, {2.5, 1.25, 1.75, 0.5, 0, 0}}}, legend);
    EXPECT_EQ(with_maps,
              "input,output,background_ml,gm_ml,wm_ml,csf_ml,bone_ml,soft_tissue_ml,intracranial_ml,brain_ml,"
              "background_prob_ml,gm_prob_ml,wm_prob_ml,csf_prob_ml,bone_prob_ml,soft_tissue_prob_ml\n"
              "a.nii,m.nii,3.0000,1.0000,2.0000,0.0000,0.0000,0.0000,3.0000,3.0000,"
              "2.5000,1.2500,1.7500,0.5000,0.0000,0.0000\n");
    // One class, background by the 18-class table: no tissue to add up.
    Opts one;
    one.classes = one.out_classes = 1;
    EXPECT_EQ(volume_csv({{"a.nii", "o.nii", {2}, {}}}, class_legend(one)),
              "input,output,background_ml,intracranial_ml,brain_ml\na.nii,o.nii,2.0000,,\n");
}

}  // namespace
}  // namespace korv
