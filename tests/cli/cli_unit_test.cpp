// korvane-seg pieces without a model: option parsing, output planning,
// atomic writes, the volume table.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/output_files.h"
#include "cli/volume_report.h"

namespace korv {
namespace {

namespace fs = std::filesystem;

CliRequest parse(std::vector<std::string> args) {
    args.push_back("in.nii.gz");
    return parse_args(args);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fresh folder per test, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("korv_cli_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(CliArgs, DefaultsAreTheModuleDefaults) {
    const CliRequest r = parse({});
    const Opts defaults;
    EXPECT_EQ(r.opts.compute, defaults.compute);
    EXPECT_EQ(r.opts.patch, defaults.patch);
    EXPECT_EQ(r.opts.spacing, defaults.spacing);
    EXPECT_EQ(r.opts.classes, 18);
    EXPECT_EQ(r.opts.out_classes, 18);
    EXPECT_TRUE(r.opts.verbose);
    EXPECT_TRUE(r.opts.tuning.arena);
    EXPECT_FALSE(r.opts.patch_given || r.opts.spacing_given || r.opts.arena_given);
    EXPECT_TRUE(r.models.empty());
    EXPECT_EQ(r.inputs, std::vector<std::string>{"in.nii.gz"});
}

TEST(CliArgs, OptionsSetTheModuleFields) {
    // Module key mapping, one option per row.
    CliRequest r = parse({"--compute", "trt"});  // the module's alias
    EXPECT_EQ(r.opts.compute, "tensorrt");
    r = parse({"--compute=TRT"});  // only the exact alias is replaced
    EXPECT_EQ(r.opts.compute, "TRT");
    r = parse({"--classes", "SPM"});
    EXPECT_EQ(r.opts.class_map, 1);
    EXPECT_EQ(r.opts.classes, 18);
    EXPECT_EQ(r.opts.out_classes, 6);
    r = parse({"--classes", "4"});  // a number sets both counts, no mapping
    EXPECT_EQ(r.opts.class_map, 0);
    EXPECT_EQ(r.opts.classes, 4);
    EXPECT_EQ(r.opts.out_classes, 4);
    r = parse({"--patch", "128,96,64"});
    EXPECT_EQ(r.opts.patch, (std::array<int64_t, 3>{128, 96, 64}));
    EXPECT_TRUE(r.opts.patch_given);  // protected from the low-memory preset
    r = parse({"--spacing", "0.75"});  // the default value, given: the models' spacing must not replace it
    EXPECT_FLOAT_EQ(r.opts.spacing, 0.75f);
    EXPECT_TRUE(r.opts.spacing_given);
    r = parse({"--arena", "0"});
    EXPECT_FALSE(r.opts.tuning.arena);
    EXPECT_TRUE(r.opts.arena_given);
    r = parse({"--gpu", "1:2"});  // platform:device
    EXPECT_EQ(r.opts.tuning.gpu_platform, 1);
    EXPECT_EQ(r.opts.tuning.device_id, 2);
    r = parse({"--gpu", "3"});
    EXPECT_EQ(r.opts.tuning.gpu_platform, 0);
    EXPECT_EQ(r.opts.tuning.device_id, 3);
    r = parse({"--threads", "-1", "--spacing=1.5", "--tpm-t", "2.5", "--tpm", "--upsample", "--lowmem", "--quiet"});
    EXPECT_EQ(r.opts.thread, -1);
    EXPECT_EQ(r.opts.spacing, 1.5f);
    EXPECT_EQ(r.opts.tpm_t, 2.5f);
    EXPECT_TRUE(r.opts.tpm && r.opts.upsample && r.opts.lowmem);
    EXPECT_FALSE(r.opts.verbose);
    r = parse({"--models", "a.onnx,b.onnx", "--models", "c"});  // comma list, repeatable
    EXPECT_EQ(r.models, (std::vector<std::string>{"a.onnx", "b.onnx", "c"}));
}

TEST(CliArgs, MemoryBudgetInBinaryUnits) {
    const std::pair<const char*, int64_t> sizes[] = {
        {"3G", 3072},   {"3g", 3072}, {"512M", 512}, {"2048", 2048},  // a bare number is MiB, as opts.max_memory
        {"1.5G", 1536}, {"2048K", 2}, {"1T", 1048576},
    };
    for (const auto& [text, mib] : sizes) {
        const CliRequest r = parse({"--max-memory", text});
        EXPECT_EQ(r.opts.max_memory_mib, mib) << text;
        EXPECT_TRUE(r.opts.max_memory_given) << text;
    }
    EXPECT_FALSE(parse({}).opts.max_memory_given);  // the probe's share then
    EXPECT_TRUE(parse({"--estimate"}).estimate);
}

TEST(CliArgs, InputsAnywhereAndAfterDoubleDash) {
    const CliRequest r = parse_args({"a.nii", "--tpm", "b.nii", "--", "--odd-name.nii"});
    EXPECT_EQ(r.inputs, (std::vector<std::string>{"a.nii", "b.nii", "--odd-name.nii"}));
    EXPECT_TRUE(r.opts.tpm);
}

TEST(CliArgs, HelpAndVersionWinOverAnythingElse) {
    EXPECT_TRUE(parse_args({"--bogus", "--help"}).help);
    EXPECT_TRUE(parse_args({"--version"}).version);
}

TEST(CliArgs, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--classes", "Spm", "x.nii"}, "opts.classes string must be 'spm' (got 'Spm')"},  // module text
        {{"--tpm-t", "0", "x.nii"}, "opts.tpm_t must be > 0"},                             // module text
        {{"--tpm-t", "-1", "x.nii"}, "opts.tpm_t must be > 0"},
        {{"--patch", "64,64", "x.nii"}, "--patch needs three integers PZ,PY,PX (got '64,64')"},
        {{"--patch", "64,64,6.5", "x.nii"}, "--patch needs three integers PZ,PY,PX (got '64,64,6.5')"},
        {{"--patch", "0,64,64", "x.nii"}, "opts.patch must hold three extents [pz, py, px] of 1 to 1024"},  // stage check
        // Regression: extents whose product wraps to 0 in 64 bits crashed the tile set-up.
        {{"--patch", "2097152,2097152,4194304", "x.nii"}, "opts.patch must hold three extents"},
        {{"--patch", "1024,1024,1024", "x.nii"}, "opts.patch must hold three extents"},  // beyond 2^28 voxels
        {{"--classes", "0", "x.nii"}, "opts.classes must be 'spm' or a class count from 1 to 256"},
        {{"--classes", "257", "x.nii"}, "opts.classes must be 'spm' or a class count from 1 to 256"},
        {{"--tpm-t", "nan", "x.nii"}, "opts.tpm_t must be a finite number > 0 (got nan)"},
        {{"--tpm-t", "inf", "x.nii"}, "opts.tpm_t must be a finite number > 0 (got inf)"},
        {{"--spacing", "0", "x.nii"}, "opts.spacing must be a positive number"},          // stage check
        {{"--spacing", "1mm", "x.nii"}, "--spacing expects a number (got '1mm')"},
        {{"--threads", "2.5", "x.nii"}, "--threads expects an integer (got '2.5')"},
        {{"--threads", "99999999999", "x.nii"}, "--threads expects an integer"},  // beyond 32 bits
        {{"--arena", "2", "x.nii"}, "--arena expects 0 or 1 (got '2')"},
        {{"--max-memory", "3GB", "x.nii"}, "--max-memory expects a size such as 3G or 512M (got '3GB')"},
        {{"--max-memory", "-1G", "x.nii"}, "--max-memory expects a size such as 3G or 512M (got '-1G')"},
        {{"--max-memory", "G", "x.nii"}, "--max-memory expects a size such as 3G or 512M (got 'G')"},
        {{"--max-memory", "nan", "x.nii"}, "--max-memory expects a size such as 3G or 512M (got 'nan')"},
        {{"--max-memory", "512K", "x.nii"}, "--max-memory must be at least 1M (got '512K')"},
        {{"--gpu", "x", "x.nii"}, "--gpu expects an integer (got 'x')"},
        {{"--gpu", "1:", "x.nii"}, "--gpu expects an integer (got '')"},
        {{"--models", "a,,b", "x.nii"}, "--models has an empty entry"},
        {{"--bogus", "x.nii"}, "unknown option '--bogus'"},
        {{"--tpm=1", "x.nii"}, "option '--tpm' takes no value"},
        {{"x.nii", "--spacing"}, "option '--spacing' needs a value"},
        {{"--tpm"}, "no input image given"},
        {{"a.nii", "b.nii", "-o", "c.nii.gz"}, "-o names the output of one input"},
        {{"--tpm-uint8", "a.nii"}, "--tpm-uint8 stores the maps of --tpm; give --tpm too"},
        {{"a.nii", "-o", "c.nii.gz", "--outdir", "d"}, "give either -o or --outdir, not both"},
    };
    for (const Case& c : cases) {
        try {
            parse_args(c.args);
            ADD_FAILURE() << "accepted: " << c.args[0] << " " << c.args[1];
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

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
        EXPECT_THROW(plan_outputs(c.inputs, c.output, c.outdir, false), UsageError) << c.output;
    // The mask beside an output is refused like the output: here -o is
    // x_labels.nii.gz and the input is the x_brain_mask.nii.gz it would write.
    const std::string mask_input = (tmp.path / "x_brain_mask.nii.gz").string();
    std::ofstream(mask_input) << "x";
    EXPECT_THROW(plan_outputs({mask_input}, (tmp.path / "x_labels.nii.gz").string(), "", false), UsageError);
    EXPECT_THROW(refuse_overwrite(a, {a_labels, a}, "no"), UsageError);
    EXPECT_NO_THROW(refuse_overwrite(a_labels, {a}, "no"));
}

TEST(OutputFiles, AtomicWriteReplacesWholeOrNotAtAll) {
    TempDir tmp;
    const fs::path out = tmp.path / "out.nii.gz";
    std::ofstream(out) << "old";

    // A failing writer leaves the old file and no temporary behind.
    std::string seen_tmp;
    EXPECT_THROW(write_atomically(out.string(),
                                  [&](const std::string& t) {
                                      seen_tmp = t;
                                      std::ofstream(t) << "half";
                                      throw std::runtime_error("disk full");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(read_text(out), "old");
    EXPECT_FALSE(fs::exists(seen_tmp));
    // The temporary sits in the same folder and keeps the ".gz" ending that
    // selects compression.
    EXPECT_EQ(fs::path(seen_tmp).parent_path(), tmp.path);
    EXPECT_EQ(seen_tmp.substr(seen_tmp.size() - 7), ".nii.gz");
    EXPECT_NE(fs::path(seen_tmp).filename(), out.filename());
    // A writer's message names the output the user asked for, never the
    // temporary.
    try {
        write_atomically(out.string(), [](const std::string& t) {
            throw std::runtime_error("failed to write " + t + " (disk full)");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to write " + out.string() + " (disk full)");
    }

    write_atomically(out.string(), [](const std::string& t) { std::ofstream(t) << "new"; });
    EXPECT_EQ(read_text(out), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);

    EXPECT_THROW(write_atomically((tmp.path / "missing" / "x.nii").string(), [](const std::string&) {}),
                 std::runtime_error);
}

TEST(OutputFiles, TemporariesFollowNoPlantedLink) {
    TempDir tmp;
    const fs::path victim = tmp.path / "victim.json";
    std::ofstream(victim) << "keep";
    fs::create_directory(tmp.path / "out");
    const fs::path out = tmp.path / "out" / "x.json";
    // Links planted where temporaries of this process were once named.
    for (const std::string& name : {".korvane-seg-" + std::to_string(::getpid()) + "-x.json", std::string(".korvane-x.json")})
        fs::create_symlink(victim, tmp.path / "out" / name);
    write_atomically(out.string(), [](const std::string& t) { std::ofstream(t) << "{}"; });
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_EQ(read_text(out), "{}");
    EXPECT_FALSE(fs::is_symlink(out));
    // The finished file has the mode of any new file, not a temporary's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(out).permissions()), 0666 & ~mask);
    // The temporary's name is short: a 240-byte name still fits the folder.
    const fs::path long_name = tmp.path / "out" / (std::string(235, 'a') + ".json");
    write_atomically(long_name.string(), [](const std::string& t) { std::ofstream(t) << "{}"; });
    EXPECT_EQ(read_text(long_name), "{}");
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
    // Intracranial: grey and white matter and CSF; brain: grey and white matter.
    const std::string csv = volume_csv({{"a,b.nii", "o\"x.nii.gz", {1.0, 2.5, 0.5, 0, 0, 3}, {}}}, legend);
    EXPECT_EQ(csv,
              "input,output,gm_ml,wm_ml,csf_ml,bone_ml,soft_tissue_ml,background_ml,intracranial_ml,brain_ml\n"
              "\"a,b.nii\",\"o\"\"x.nii.gz\",1.0000,2.5000,0.5000,0.0000,0.0000,3.0000,4.0000,3.5000\n");
    // With --tpm the label columns stay; the summed probabilities are extra
    // columns after them.
    const std::string with_maps =
        volume_csv({{"a.nii", "m.nii", {1, 2, 0, 0, 0, 3}, {1.25, 1.75, 0.5, 0, 0, 2.5}}}, legend);
    EXPECT_EQ(with_maps,
              "input,output,gm_ml,wm_ml,csf_ml,bone_ml,soft_tissue_ml,background_ml,intracranial_ml,brain_ml,"
              "gm_prob_ml,wm_prob_ml,csf_prob_ml,bone_prob_ml,soft_tissue_prob_ml,background_prob_ml\n"
              "a.nii,m.nii,1.0000,2.0000,0.0000,0.0000,0.0000,3.0000,3.0000,3.0000,"
              "1.2500,1.7500,0.5000,0.0000,0.0000,2.5000\n");
    // One class, background by the 18-class table: no tissue to add up.
    Opts one;
    one.classes = one.out_classes = 1;
    EXPECT_EQ(volume_csv({{"a.nii", "o.nii", {2}, {}}}, class_legend(one)),
              "input,output,background_ml,intracranial_ml,brain_ml\na.nii,o.nii,2.0000,,\n");
}

}  // namespace
}  // namespace korv
