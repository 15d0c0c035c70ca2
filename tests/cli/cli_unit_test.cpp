// korvane-seg's option parsing, without a model.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_args.h"

namespace korv {
namespace {


// Appends one input to its own copy of the arguments, because parse_args refuses a command line
// without one. Callers therefore list just the options and their values.
CliRequest parse(std::vector<std::string> args) {
    args.push_back("in.nii.gz");
    return parse_args(args);
}

// Compute, patch and spacing are compared with a fresh Opts, so changing one of those defaults
// keeps this test passing; the 18 classes, verbose and arena are pinned as literals.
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
    // With nothing given these flags must stay false: they tell a value that was typed from a
    // default that happens to be equal.
    EXPECT_FALSE(r.opts.patch_given || r.opts.spacing_given || r.opts.arena_given);
    EXPECT_TRUE(r.models.empty());
    EXPECT_EQ(r.inputs, std::vector<std::string>{"in.nii.gz"});
}

// Each parse replaces the whole request, so no row can pass on a value left behind by an earlier
// one.
TEST(CliArgs, OptionsSetTheModuleFields) {
    // Module key mapping, one option per row.
    CliRequest r = parse({"--compute", "trt"});  // the module's alias
    EXPECT_EQ(r.opts.compute, "tensorrt");
    // Only the exact alias is replaced; other spellings name no device.
    EXPECT_THROW(parse({"--compute=TRT"}), korv::UsageError);
    // Upper case is accepted here, while UsageErrors has the mixed spelling 'Spm' refused.
    r = parse({"--classes", "SPM"});
    EXPECT_EQ(r.opts.class_map, 1);
    // The mapping leaves the model's 18 classes alone and lowers just the output count, which is
    // the number class_legend loops over.
    EXPECT_EQ(r.opts.classes, 18);
    EXPECT_EQ(r.opts.out_classes, 6);
    r = parse({"--classes", "4"});  // a number sets both counts, no mapping
    EXPECT_EQ(r.opts.class_map, 0);
    EXPECT_EQ(r.opts.classes, 4);
    EXPECT_EQ(r.opts.out_classes, 4);
    r = parse({"--patch", "128,96,64"});
    // The extra parentheses keep the commas within the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(r.opts.patch, (std::array<int64_t, 3>{128, 96, 64}));
    EXPECT_TRUE(r.opts.patch_given);  // protected from the low-memory preset
    r = parse({"--spacing", "0.75"});  // the default value, given: the models' spacing must not replace it
    EXPECT_FLOAT_EQ(r.opts.spacing, 0.75f);
    EXPECT_TRUE(r.opts.spacing_given);
    r = parse({"--arena", "0"});
    EXPECT_FALSE(r.opts.tuning.arena);
    // Set although the value switches the arena off: the flag records that the option appeared,
    // not what it said.
    EXPECT_TRUE(r.opts.arena_given);
    r = parse({"--gpu", "1:2"});  // platform:device
    EXPECT_EQ(r.opts.tuning.gpu_platform, 1);
    EXPECT_EQ(r.opts.tuning.device_id, 2);
    // Without a colon the number is the device, and the platform stays 0.
    r = parse({"--gpu", "3"});
    EXPECT_EQ(r.opts.tuning.gpu_platform, 0);
    EXPECT_EQ(r.opts.tuning.device_id, 3);
    // The -1 right after --threads is its value, not an option. Values after a space and after '='
    // mix in one command line, and --tpm-t and --tpm are told apart though one begins with the
    // other.
    r = parse({"--threads", "-1", "--spacing=1.5", "--tpm-t", "2.5", "--tpm", "--upsample", "--lowmem", "--quiet"});
    EXPECT_EQ(r.opts.thread, -1);
    // Plain equality works because 1.5 and 2.5 are exact in binary floating point.
    EXPECT_EQ(r.opts.spacing, 1.5f);
    EXPECT_EQ(r.opts.tpm_t, 2.5f);
    EXPECT_TRUE(r.opts.tpm && r.opts.upsample && r.opts.lowmem);
    EXPECT_FALSE(r.opts.verbose);
    r = parse({"--models", "a.onnx,b.onnx", "--models", "c"});  // comma list, repeatable
    // Entries keep the order of the command line, across commas and repeats alike.
    EXPECT_EQ(r.models, (std::vector<std::string>{"a.onnx", "b.onnx", "c"}));
}

TEST(CliArgs, MemoryBudgetInBinaryUnits) {
    // Expected values are in MiB, with steps of 1024: 1.5G is 1.5 * 1024 = 1536, 2048K is 2048 /
    // 1024 = 2, and 1T is 1024 * 1024 = 1048576.
    const std::pair<const char*, int64_t> sizes[] = {
        {"3G", 3072},   {"3g", 3072}, {"512M", 512}, {"2048", 2048},  // a bare number is MiB, as opts.max_memory
        {"1.5G", 1536}, {"2048K", 2}, {"1T", 1048576},
    };
    for (const auto& [text, mib] : sizes) {
        const CliRequest r = parse({"--max-memory", text});
        // The text is streamed so that a failure names the size that caused it.
        EXPECT_EQ(r.opts.max_memory_mib, mib) << text;
        EXPECT_TRUE(r.opts.max_memory_given) << text;
    }
    EXPECT_FALSE(parse({}).opts.max_memory_given);  // the probe's share then
    EXPECT_TRUE(parse({"--estimate"}).estimate);
}

TEST(CliArgs, InputsAnywhereAndAfterDoubleDash) {
    // Calls parse_args directly, since parse would add a fourth input. The '--' itself is dropped,
    // and what follows it is an input even with leading dashes.
    const CliRequest r = parse_args({"a.nii", "--tpm", "b.nii", "--", "--odd-name.nii"});
    EXPECT_EQ(r.inputs, (std::vector<std::string>{"a.nii", "b.nii", "--odd-name.nii"}));
    EXPECT_TRUE(r.opts.tpm);
}

TEST(CliArgs, HelpAndVersionWinOverAnythingElse) {
    // The unknown option stands first, so it must not end the parsing with an error before --help
    // is seen. Neither call names an input, and that must not be an error here.
    EXPECT_TRUE(parse_args({"--bogus", "--help"}).help);
    EXPECT_TRUE(parse_args({"--version"}).version);
}

TEST(CliArgs, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Rows bring their own input, except the lone --tpm, which expects the error for a missing
    // one. Patch extents are limited singly and by their product: 1024,1024,1024 has each extent
    // in range but makes 2^30 voxels.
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
            // Searching backwards from position 0 can match at the start alone, so message is a
            // prefix of the error. That lets a row leave out the end of a long text, as
            // 'opts.patch must hold three extents' does.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// A slip of the fingers gets the flag it missed, in full; anything farther
// gets no guess.
TEST(CliArgs, UnknownOptionsSuggestTheNearestFlag) {
    struct Case {
        std::string arg;
        // The whole error text, or empty when the argument must be accepted.
        std::string message;
    };
    // The part from '=' on is cut off before the name is looked up, so --max-memroy=3G is both
    // reported and matched as --max-memroy.
    const Case cases[] = {
        {"--tmp", "unknown option '--tmp'; did you mean '--tpm'?"},                  // two letters swapped
        {"--upsampel", "unknown option '--upsampel'; did you mean '--upsample'?"},
        {"--thread", "unknown option '--thread'; did you mean '--threads'?"},         // the host's key
        {"--tpm_t", "unknown option '--tpm_t'; did you mean '--tpm-t'?"},             // the host's spelling
        {"--particpant-label", "unknown option '--particpant-label'; did you mean '--participant-label'?"},
        {"--outdri", "unknown option '--outdri'; did you mean '--outdir'?"},          // the command line's own
        {"--Version", "unknown option '--Version'; did you mean '--version'?"},
        {"--max-memroy=3G", "unknown option '--max-memroy'; did you mean '--max-memory'?"},  // with a value
        {"--bogus", "unknown option '--bogus'"},      // three from --bids: no guess
        {"--bogus=3", "unknown option '--bogus'"},    // not "takes no value"
        {"-v", "unknown option '-v'"},                // one letter from -o and -h: no guess
        {"--", ""},                                   // ends the options; not unknown
    };
    for (const Case& c : cases) {
        try {
            // The argument goes first, so that after '--' the x.nii still counts as an input and
            // the call returns.
            parse_args({c.arg, "x.nii"});
            // Reached when nothing was thrown, which is right just for the row with the empty
            // message.
            EXPECT_EQ(c.message, "") << "accepted: " << c.arg;
        } catch (const UsageError& e) {
            // Compares the full text, unlike the prefix in UsageErrors: a suggestion wrongly added
            // to the '--bogus' error would get past a prefix check.
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace korv
