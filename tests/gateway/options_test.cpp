// The gateway's argument and option handling, driven through mexFunction by
// a substitute host. The back half is replaced by a recorder of the options
// it receives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "core/base/korv_log.h"
#include "fake_host.h"
#include "gateway/segment_host.h"

namespace korv {
// What the latest call handed to the back half. It keeps its content until another call gets that
// far, so a test has to make sure its own call succeeded before reading it.
HostCall g_seen;
// Tells a call that got as far as the back half from one that stopped earlier. The recorder only
// ever sets it, so a test that relies on it must clear it first.
bool g_reached = false;
// Has the name and signature of the real back half, so the gateway links against this one: no
// model is loaded and no labels are computed. The signature must follow the declaration in
// segment_host.h, or the gateway's call would no longer resolve to it.
void segment_host_image(HostCall& call) {
    // A copy, so that tests can read the options after mexFunction has returned and its own
    // objects are gone.
    g_seen = call;
    g_reached = true;
}
}  // namespace korv

namespace {

using korv::Opts;

// Three different extents, so that swapped axes would show: AffineAndModels expects 4, 5, 6 back
// in that order. The voxels are all zero, which is enough because the recorder does not look at
// them.
mxArray* image() { return fake::typed(mxDOUBLE_CLASS, {4, 5, 6}); }
// A 4x4 double matrix from its rows, as written.
mxArray* affine(std::vector<double> rows) {
    // The host stores a matrix column by column, so element (r, c) belongs at r + 4 * c. In the
    // "transposed" row below, the -90 at rows[12] is element (3, 0) and lands at index 3. The
    // caller must pass 16 values, as the loops read that many.
    std::vector<double> column_major(16);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) column_major[r + 4 * c] = rows[4 * r + c];
    return fake::num(column_major, {4, 4});
}
// The identity reads the same by rows and by columns, so it can be given to num() directly. It
// serves wherever the affine is not what a test is about.
mxArray* eye4() {
    return fake::num({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {4, 4});
}

// Runs a segmentation call with the given opts and returns what reached the
// back half; fails the test if the call raised an error.
Opts run_with(std::map<std::string, mxArray*> fields) {
    // Cleared before the call, so that a gateway returning early without an error cannot pass
    // because an earlier call had got through.
    korv::g_reached = false;
    // The options go in as the fourth input, behind an empty models argument that the gateway
    // accepts as "use the default".
    std::string err = fake::call({image(), eye4(), fake::empty(), fake::strct(fields)});
    EXPECT_EQ(err, "");
    EXPECT_TRUE(korv::g_reached);
    // EXPECT does not leave the function, so after a failed call this returns what an earlier call
    // recorded, and the row's own checks may then fail too. The first failure reported is the one
    // to read.
    return korv::g_seen.opts;
}

// Arrays and console lines are released only when a test ends, so within one test any fake array
// stays valid, also across several calls. The logger's verbosity is not part of reset(): a test
// that reads it depends on the call it has just made.
class Gateway : public ::testing::Test {
protected:
    void TearDown() override { fake::reset(); }
};

// Three inputs make a complete call, so these are the values the back half gets when the user sets
// nothing. A changed default in the gateway has to be changed here as well.
TEST_F(Gateway, DefaultsWithoutOpts) {
    korv::g_reached = false;
    // ASSERT and not EXPECT, because after a failed call the checks below would read options left
    // by another test.
    ASSERT_EQ(fake::call({image(), eye4(), fake::empty()}), "");
    const Opts& o = korv::g_seen.opts;
    EXPECT_EQ(o.compute, "auto");
    EXPECT_EQ(o.thread, 0);
    // The order is that of opts.patch, which the gateway's error text gives as [pz, py, px].
    EXPECT_EQ(o.patch, (std::array<int64_t, 3>{256, 256, 192}));
    EXPECT_FLOAT_EQ(o.spacing, 0.75f);
    // The two counts agree as long as class_map is 0. With 'spm' class_map becomes 1 and
    // out_classes drops to 6, while classes stays at 18.
    EXPECT_EQ(o.classes, 18);
    EXPECT_EQ(o.out_classes, 18);
    EXPECT_EQ(o.class_map, 0);
    EXPECT_TRUE(o.verbose);
    // The option has to reach the logger as well as the recorded struct, so both are checked;
    // storing it alone would leave the console output unchanged.
    EXPECT_TRUE(korv::verbose());
    // The _given flags record that a key was present, not what it held. A gpu_mem_limit of 0
    // equals the default, and only its flag tells that the user asked for it.
    EXPECT_FALSE(o.tpm || o.upsample || o.lowmem || o.patch_given || o.spacing_given || o.arena_given ||
                 o.cudnn_max_workspace_given || o.gpu_mem_limit_given);
    EXPECT_FLOAT_EQ(o.tpm_t, 1.0f);
    EXPECT_EQ(o.tuning.cudnn_max_workspace, 1);
    EXPECT_EQ(o.tuning.arena_extend, 0);
    EXPECT_TRUE(o.tuning.cudnn_algo.empty());
    EXPECT_EQ(o.tuning.gpu_mem_limit, 0u);
    EXPECT_EQ(o.tuning.device_id, 0);
    EXPECT_TRUE(o.tuning.arena);
    EXPECT_TRUE(o.tuning.mnn_buffer);
    EXPECT_FALSE(o.tuning.mnn_fp16);
    // An empty models argument arrives as an empty list: the gateway passes on "no choice made"
    // and does not fill in names itself.
    EXPECT_TRUE(korv::g_seen.models.empty());
}

// One row per conversion rule, each run as a full call with only the keys it names. Numbers meant
// as integers are cut toward zero: a thread of 3.9 gives 3, and -2.7 gives -2 where rounding down
// would give -3. A gpu text of '1:2' splits into platform 1 and device 2, and a gpu_platform of 5
// then replaces the 1 but leaves the device. Keys with empty values behave as if they were absent.
TEST_F(Gateway, EachOptionKeyReachesItsField) {
    struct Row {
        const char* what;
        // A function and not a finished map, so that a row's arrays are built when its turn comes
        // and not while the table is set up.
        std::function<std::map<std::string, mxArray*>()> fields;
        // Gets the recorded options; a row may also look at global state the call changed, as the
        // "verbose false" row does with the logger.
        std::function<void(const Opts&)> check;
    };
    // The gpu_mem_limit row uses 1.5 * 2^63 = 13835058055282163712, which a double holds exactly
    // but a signed 64-bit integer cannot, so a conversion by way of int64_t would fail it. NaN
    // counts as true for verbose because it differs from zero. The trt_cache row also checks that
    // the path stays out of tuning at this stage.
    const std::vector<Row> rows = {
        {"compute text kept", [] { return std::map<std::string, mxArray*>{{"compute", fake::str("cpu")}}; },
         [](const Opts& o) { EXPECT_EQ(o.compute, "cpu"); }},
        {"'trt' becomes tensorrt", [] { return std::map<std::string, mxArray*>{{"compute", fake::str("trt")}}; },
         [](const Opts& o) { EXPECT_EQ(o.compute, "tensorrt"); }},
        {"thread truncated", [] { return std::map<std::string, mxArray*>{{"thread", fake::scalar(3.9)}}; },
         [](const Opts& o) { EXPECT_EQ(o.thread, 3); }},
        {"negative thread truncated toward zero", [] { return std::map<std::string, mxArray*>{{"thread", fake::scalar(-2.7)}}; },
         [](const Opts& o) { EXPECT_EQ(o.thread, -2); }},
        {"spacing narrowed, no range check", [] { return std::map<std::string, mxArray*>{{"spacing", fake::scalar(1.5)}}; },
         [](const Opts& o) { EXPECT_FLOAT_EQ(o.spacing, 1.5f); EXPECT_TRUE(o.spacing_given); }},
        {"classes 'spm'", [] { return std::map<std::string, mxArray*>{{"classes", fake::str("spm")}}; },
         [](const Opts& o) { EXPECT_EQ(o.class_map, 1); EXPECT_EQ(o.classes, 18); EXPECT_EQ(o.out_classes, 6); }},
        {"classes 'SPM'", [] { return std::map<std::string, mxArray*>{{"classes", fake::str("SPM")}}; },
         [](const Opts& o) { EXPECT_EQ(o.class_map, 1); EXPECT_EQ(o.out_classes, 6); }},
        {"classes scalar", [] { return std::map<std::string, mxArray*>{{"classes", fake::scalar(4)}}; },
         [](const Opts& o) { EXPECT_EQ(o.classes, 4); EXPECT_EQ(o.out_classes, 4); EXPECT_EQ(o.class_map, 0); }},
        {"trt_cache", [] { return std::map<std::string, mxArray*>{{"trt_cache", fake::str("/tmp/c")}}; },
         [](const Opts& o) { EXPECT_EQ(o.trt_cache, "/tmp/c"); EXPECT_TRUE(o.tuning.trt_cache.empty()); }},
        {"verbose false", [] { return std::map<std::string, mxArray*>{{"verbose", fake::scalar(0)}}; },
         [](const Opts& o) { EXPECT_FALSE(o.verbose); EXPECT_FALSE(korv::verbose()); }},
        {"verbose NaN counts as true", [] { return std::map<std::string, mxArray*>{{"verbose", fake::scalar(NAN)}}; },
         [](const Opts& o) { EXPECT_TRUE(o.verbose); }},
        {"patch row, truncated", [] { return std::map<std::string, mxArray*>{{"patch", fake::num({128.7, 96, 64}, {1, 3})}}; },
         [](const Opts& o) { EXPECT_EQ(o.patch, (std::array<int64_t, 3>{128, 96, 64})); EXPECT_TRUE(o.patch_given); }},
        {"patch column accepted", [] { return std::map<std::string, mxArray*>{{"patch", fake::num({128, 128, 96}, {3, 1})}}; },
         [](const Opts& o) { EXPECT_EQ(o.patch, (std::array<int64_t, 3>{128, 128, 96})); }},
        {"cudnn_max_workspace", [] { return std::map<std::string, mxArray*>{{"cudnn_max_workspace", fake::scalar(0)}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.cudnn_max_workspace, 0); EXPECT_TRUE(o.cudnn_max_workspace_given); }},
        {"arena_extend 'same'", [] { return std::map<std::string, mxArray*>{{"arena_extend", fake::str("same")}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.arena_extend, 1); }},
        {"arena_extend 'kSameAsRequested'", [] { return std::map<std::string, mxArray*>{{"arena_extend", fake::str("kSameAsRequested")}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.arena_extend, 1); }},
        {"arena_extend other text is 0", [] { return std::map<std::string, mxArray*>{{"arena_extend", fake::str("grow")}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.arena_extend, 0); }},
        {"arena_extend scalar 2 is 1", [] { return std::map<std::string, mxArray*>{{"arena_extend", fake::scalar(2)}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.arena_extend, 1); }},
        {"cudnn_algo upper-cased", [] { return std::map<std::string, mxArray*>{{"cudnn_algo", fake::str("heuristic")}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.cudnn_algo, "HEURISTIC"); }},
        {"gpu_mem_limit above 2^63", [] { return std::map<std::string, mxArray*>{{"gpu_mem_limit", fake::scalar(9223372036854775808.0 * 1.5)}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.gpu_mem_limit, 13835058055282163712ull); EXPECT_TRUE(o.gpu_mem_limit_given); }},
        {"gpu_mem_limit 0 still given", [] { return std::map<std::string, mxArray*>{{"gpu_mem_limit", fake::scalar(0)}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.gpu_mem_limit, 0u); EXPECT_TRUE(o.gpu_mem_limit_given); }},
        {"gpu text device", [] { return std::map<std::string, mxArray*>{{"gpu", fake::str("3")}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.device_id, 3); EXPECT_EQ(o.tuning.gpu_platform, 0); }},
        {"gpu platform:device", [] { return std::map<std::string, mxArray*>{{"gpu", fake::str("1:2")}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.gpu_platform, 1); EXPECT_EQ(o.tuning.device_id, 2); }},
        {"gpu_platform overrides platform of gpu", [] { return std::map<std::string, mxArray*>{{"gpu", fake::str("1:2")}, {"gpu_platform", fake::scalar(5)}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.gpu_platform, 5); EXPECT_EQ(o.tuning.device_id, 2); }},
        {"gpu scalar", [] { return std::map<std::string, mxArray*>{{"gpu", fake::scalar(2)}}; },
         [](const Opts& o) { EXPECT_EQ(o.tuning.device_id, 2); }},
        {"mnn flags", [] { return std::map<std::string, mxArray*>{{"mnn_fp16", fake::scalar(1)}, {"mnn_buffer", fake::scalar(0)}}; },
         [](const Opts& o) { EXPECT_TRUE(o.tuning.mnn_fp16); EXPECT_FALSE(o.tuning.mnn_buffer); }},
        {"arena false", [] { return std::map<std::string, mxArray*>{{"arena", fake::scalar(0)}}; },
         [](const Opts& o) { EXPECT_FALSE(o.tuning.arena); EXPECT_TRUE(o.arena_given); }},
        {"lowmem, tpm, upsample", [] { return std::map<std::string, mxArray*>{{"lowmem", fake::scalar(1)}, {"tpm", fake::scalar(1)}, {"upsample", fake::scalar(1)}}; },
         [](const Opts& o) { EXPECT_TRUE(o.lowmem); EXPECT_TRUE(o.tpm); EXPECT_TRUE(o.upsample); }},
        {"tpm_t NaN passes", [] { return std::map<std::string, mxArray*>{{"tpm_t", fake::scalar(NAN)}}; },
         [](const Opts& o) { EXPECT_TRUE(std::isnan(o.tpm_t)); }},
        {"tpm_t 2", [] { return std::map<std::string, mxArray*>{{"tpm_t", fake::scalar(2)}}; },
         [](const Opts& o) { EXPECT_FLOAT_EQ(o.tpm_t, 2.0f); }},
        {"empty values and unknown keys change nothing", [] { return std::map<std::string, mxArray*>{{"compute", fake::empty()}, {"patch", fake::empty()}, {"spacing", fake::empty()}, {"spacng", fake::scalar(3)}}; },
         [](const Opts& o) { EXPECT_EQ(o.compute, "auto"); EXPECT_FALSE(o.patch_given); EXPECT_FLOAT_EQ(o.spacing, 0.75f); EXPECT_FALSE(o.spacing_given); }},
    };
    for (const Row& row : rows) {
        // Failures inside run_with all point at the same few lines, so the trace is what names the
        // row.
        SCOPED_TRACE(row.what);
        // The call is complete before check starts, so a row sees the final options and not a
        // half-read state.
        row.check(run_with(row.fields()));
    }
}

// The three input forms of the affine and of the models list, read back as the back half gets
// them. The calls share g_seen, so each group of checks belongs to the call just above it.
TEST_F(Gateway, AffineAndModels) {
    // 3x4 gets the last row (0,0,0,1); element (r,c) read from r + rows*c.
    std::vector<double> a34 = {2, 0, 1, 1, 3, 0, 0, 1, 5, 4, 8, 12};
    // With 3 rows, a34[3] = 1 is row 0 of column 1 and must come out as want[1], and a34[9] = 4 is
    // row 0 of column 3, so want[3]. The matrix is not symmetric, so a read by rows would not
    // match.
    ASSERT_EQ(fake::call({image(), fake::num(a34, {3, 4}), fake::str("m.onnx")}), "");
    // Written row by row, the order the gateway hands on. The last four values are not in a34; the
    // gateway adds them.
    korv::Affine want = {2, 1, 0, 4, 0, 3, 1, 8, 1, 0, 5, 12, 0, 0, 0, 1};
    EXPECT_EQ(korv::g_seen.affine, want);
    // A plain char array counts as a list of one name.
    EXPECT_EQ(korv::g_seen.models, std::vector<std::string>{"m.onnx"});
    // The extents keep the order of the host's dimensions, without reversal.
    EXPECT_EQ(korv::g_seen.extents, (std::array<int64_t, 3>{4, 5, 6}));

    // A 4x4 single matrix is copied in the same order.
    mxArray* s = fake::typed(mxSINGLE_CLASS, {4, 4});
    // typed() only makes zeros and num() only doubles, so a single matrix has to be filled through
    // its data pointer after it is made.
    float* f = static_cast<float*>(mxGetData(s));
    // want is laid out by rows and the host's array by columns: want[3] = 4 goes to f[12].
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) f[r + 4 * c] = want[4 * r + c];
    ASSERT_EQ(fake::call({image(), s, fake::cell({fake::str("a"), fake::str("b c")})}), "");
    EXPECT_EQ(korv::g_seen.affine, want);
    // The order of the cells is kept, and the space in "b c" does not split the name.
    EXPECT_EQ(korv::g_seen.models, (std::vector<std::string>{"a", "b c"}));

    // '' and {} add nothing.
    ASSERT_EQ(fake::call({image(), eye4(), fake::str("")}), "");
    // The call before left two names in g_seen, so an empty list here also shows that none carry
    // over from one call to the next.
    EXPECT_TRUE(korv::g_seen.models.empty());
    ASSERT_EQ(fake::call({image(), eye4(), fake::cell({})}), "");
    EXPECT_TRUE(korv::g_seen.models.empty());
}

// Compares the identifier and the whole message of each refusal, so any change of wording in the
// gateway shows up here. Each row is meant to break one rule with the other inputs valid, which
// keeps the expected message independent of the order of the gateway's checks.
TEST_F(Gateway, ErrorCatalogue) {
    // Shared by the rows whose inputs form neither a segmentation call nor the backend query; the
    // query word is matched with its case, so 'Backend' ends here too.
    const std::string usage =
        "Usage: labels = korvane(img, affine, models, [opts])\n"
        "       backend = korvane('backend')\n"
        "See `help korvane` for details.";
    mxArray* complex_affine = eye4();
    // Only the flag is set, as a FakeArray has no imaginary part; mxIsComplex reads nothing else.
    fake::of(complex_affine)->complex = true;
    struct Row {
        const char* what;
        // Returns the whole argument list, so a row can also vary how many inputs there are. The
        // pointers are bare, and the arrays behind them last until TearDown.
        std::function<std::vector<const mxArray*>()> args;
        // In the form fake::call returns, with a bar between the identifier and the message.
        std::string expected;
    };
    // Image, affine and models are valid here, so only the options can be refused. The rows
    // capture this helper by reference, so it has to outlive the table.
    auto with_opts = [](std::map<std::string, mxArray*> f) {
        return std::vector<const mxArray*>{image(), eye4(), fake::empty(), fake::strct(f)};
    };
    // Among the affines, "dependent columns" has (1,1,1), (2,2,2) and (0,0,1): none is zero, but
    // the second is twice the first, so the volume is 0 and the other singular message applies.
    // The last two rows both have a wrong last row, and only one gets the hint about a transpose:
    // its last column is 0 0 0 1, while the other's is 5 0 0 1. A class count of 17.5 is refused,
    // unlike a fractional thread count, which is cut.
    const std::vector<Row> rows = {
        {"no inputs", [] { return std::vector<const mxArray*>{}; }, "korvane:nrhs|" + usage},
        {"'Backend'", [] { return std::vector<const mxArray*>{fake::str("Backend")}; }, "korvane:nrhs|" + usage},
        {"numeric single input", [] { return std::vector<const mxArray*>{fake::scalar(5)}; }, "korvane:nrhs|" + usage},
        {"two inputs", [] { return std::vector<const mxArray*>{image(), eye4()}; }, "korvane:nrhs|" + usage},
        {"2-D image", [] { return std::vector<const mxArray*>{fake::typed(mxDOUBLE_CLASS, {4, 5}), eye4(), fake::empty()}; },
         "korvane:img|img must be a 3D array"},
        {"file name as image", [] { return std::vector<const mxArray*>{fake::str("sub-01_T1w.nii.gz"), eye4(), fake::empty()}; },
         "korvane:img|img must be a 3D array; to segment a file, read it first: [img, affine] = korvane_read(path)"},
        {"4-D image", [] { return std::vector<const mxArray*>{fake::typed(mxDOUBLE_CLASS, {4, 5, 6, 2}), eye4(), fake::empty()}; },
         "korvane:img|img must be a 3D array"},
        {"complex affine", [&] { return std::vector<const mxArray*>{image(), complex_affine, fake::empty()}; },
         "korvane:affine|affine must be real"},
        {"3-D affine", [] { return std::vector<const mxArray*>{image(), fake::typed(mxDOUBLE_CLASS, {4, 4, 2}), fake::empty()}; },
         "korvane:affine|affine must be a 2D matrix"},
        {"2x3 affine", [] { return std::vector<const mxArray*>{image(), fake::typed(mxDOUBLE_CLASS, {2, 3}), fake::empty()}; },
         "korvane:affine|affine must be 3x4 or 4x4 (got 2x3)"},
        {"int32 affine", [] { return std::vector<const mxArray*>{image(), fake::typed(mxINT32_CLASS, {4, 4}), fake::empty()}; },
         "korvane:affine|affine must be single or double"},
        {"numeric models", [] { return std::vector<const mxArray*>{image(), eye4(), fake::scalar(1)}; },
         "korvane:models|models must be a char array, cellstr, or [] for default"},
        {"cell with a number", [] { return std::vector<const mxArray*>{image(), eye4(), fake::cell({fake::scalar(1)})}; },
         "korvane:type|expected a char array"},
        {"opts not a struct", [] { return std::vector<const mxArray*>{image(), eye4(), fake::empty(), fake::empty()}; },
         "korvane:opts|opts must be a struct"},
        {"classes 'Spm'", [&] { return with_opts({{"classes", fake::str("Spm")}}); },
         "korvane:opts|opts.classes string must be 'spm' (got 'Spm')"},
        {"int32 patch", [&] { return with_opts({{"patch", fake::typed(mxINT32_CLASS, {1, 3})}}); },
         "korvane:patch|opts.patch must be a [pz, py, px] double vector"},
        {"two-element patch", [&] { return with_opts({{"patch", fake::num({1, 2}, {1, 2})}}); },
         "korvane:patch|opts.patch must be a [pz, py, px] double vector"},
        {"bad cudnn_algo", [&] { return with_opts({{"cudnn_algo", fake::str("fast")}}); },
         "korvane:cudnn_algo|opts.cudnn_algo must be 'default' | 'heuristic' | 'exhaustive'"},
        {"tpm_t 0", [&] { return with_opts({{"tpm_t", fake::scalar(0)}}); }, "korvane:tpm_t|opts.tpm_t must be > 0"},
        // Values of the wrong kind ran: a text as its character codes, a
        // device nobody has on the CPU, a thread count as std::bad_alloc.
        {"numeric compute", [&] { return with_opts({{"compute", fake::scalar(1)}}); },
         "korvane:type|opts.compute must be a char array (got a number)"},
        {"compute 'TRT'", [&] { return with_opts({{"compute", fake::str("TRT")}}); },
         "korvane:opts|opts.compute must be 'auto', 'cpu' or 'cuda' (got 'TRT')"},
        {"compute 'gpu'", [&] { return with_opts({{"compute", fake::str("gpu")}}); },
         "korvane:opts|opts.compute must be 'auto', 'cpu' or 'cuda' (got 'gpu')"},
        {"gpu 'x'", [&] { return with_opts({{"gpu", fake::str("x")}}); },
         "korvane:opts|opts.gpu must be a device number N or platform:device P:N (got 'x')"},
        {"gpu '1:x'", [&] { return with_opts({{"gpu", fake::str("1:x")}}); },
         "korvane:opts|opts.gpu must be a device number N or platform:device P:N (got '1:x')"},
        {"spacing '3'", [&] { return with_opts({{"spacing", fake::str("3")}}); },
         "korvane:type|opts.spacing must be a number (got the text '3')"},
        {"thread in a cell", [&] { return with_opts({{"thread", fake::cell({fake::scalar(4)})}}); },
         "korvane:type|opts.thread must be a number (got a cell array)"},
        {"classes a struct", [&] { return with_opts({{"classes", fake::strct({{"n", fake::scalar(2)}})}}); },
         "korvane:type|opts.classes must be a char array or a number (got a struct)"},
        {"patch in a cell", [&] { return with_opts({{"patch", fake::cell({fake::scalar(4)})}}); },
         "korvane:type|opts.patch must be a [pz, py, px] double vector (got a cell array)"},
        {"thread 1e10", [&] { return with_opts({{"thread", fake::scalar(1e10)}}); },
         "korvane:opts|opts.thread must be a thread count of at most 4096 (0 or less: automatic; got 1e+10)"},
        {"classes 17.5", [&] { return with_opts({{"classes", fake::scalar(17.5)}}); },
         "korvane:opts|opts.classes must be 'spm' or a class count from 1 to 256 (labels are uint8; got 17.5)"},
        // Regression: element 0 of an empty struct array was read.
        {"empty struct array", [] {
             // strct() always makes a 1x1 struct, so the shape is overwritten afterwards. The
             // field stays in the map: a gateway that skipped the size check would still find
             // verbose and run through, and the row would fail as it should.
             mxArray* opts = fake::strct({{"verbose", fake::scalar(1)}});
             fake::of(opts)->dims = {0, 0};
             return std::vector<const mxArray*>{image(), eye4(), fake::empty(), opts};
         },
         "korvane:opts|opts must be a 1x1 struct (got a 0x0 struct array)"},
        {"1x2 struct array", [] {
             // No fields are needed, since the shape alone has to be refused.
             mxArray* opts = fake::strct({});
             fake::of(opts)->dims = {1, 2};
             return std::vector<const mxArray*>{image(), eye4(), fake::empty(), opts};
         },
         "korvane:opts|opts must be a 1x1 struct (got a 1x2 struct array)"},
        // Affines that place no voxel in space gave an all-background result.
        {"NaN affine", [] { return std::vector<const mxArray*>{image(), affine({NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), fake::empty()}; },
         "korvane:affine|affine holds a non-finite value (NaN or Inf): it places no voxel in space"},
        {"Inf affine", [] { return std::vector<const mxArray*>{image(), affine({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, INFINITY, 0, 0, 1}), fake::empty()}; },
         "korvane:affine|affine holds a non-finite value (NaN or Inf): it places no voxel in space"},
        {"zero affine", [] { return std::vector<const mxArray*>{image(), fake::typed(mxDOUBLE_CLASS, {3, 4}), fake::empty()}; },
         "korvane:affine|affine is singular: column 1 is zero, so voxels have no extent along that axis"},
        {"zero column", [] { return std::vector<const mxArray*>{image(), affine({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), fake::empty()}; },
         "korvane:affine|affine is singular: column 2 is zero, so voxels have no extent along that axis"},
        {"dependent columns", [] { return std::vector<const mxArray*>{image(), affine({1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 1, 0, 0, 0, 0, 1}), fake::empty()}; },
         "korvane:affine|affine is singular: its columns are linearly dependent, so voxels have no volume"},
        {"last row not [0 0 0 1]", [] { return std::vector<const mxArray*>{image(), affine({1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1}), fake::empty()}; },
         "korvane:affine|affine's last row must be [0 0 0 1] (got [0 0 1 1])"},
        {"transposed", [] { return std::vector<const mxArray*>{image(), affine({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, -90, -126, -72, 1}), fake::empty()}; },
         "korvane:affine|affine's last row must be [0 0 0 1] (got [-90 -126 -72 1]); it looks transposed: pass its transpose (affine')"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Cleared for each row, so the last check speaks of this call and not of an earlier test
        // that got through.
        korv::g_reached = false;
        // EXPECT lets the remaining rows run after a mismatch, so one pass shows all messages that
        // changed.
        EXPECT_EQ(fake::call(row.args()), row.expected);
        // A correct message is not enough: the refusal has to come before the back half is
        // entered, or a bad input would cost a whole segmentation first.
        EXPECT_FALSE(korv::g_reached);
    }
}

// A misspelt key runs with the default, so it is named with its nearest key.
TEST_F(Gateway, UnknownFieldsWarn) {
    // verbose is off so that ordinary lines stay out of the console and the comparison below sees
    // warnings alone, which are printed either way. The key is valid, so it must not be warned
    // about itself.
    ASSERT_EQ(fake::call({image(), eye4(), fake::empty(),
                          fake::strct({{"spacnig", fake::scalar(1)}, {"threads", fake::scalar(2)},
                                       {"verbose", fake::scalar(0)}})}),
              "");
    // Comparing the whole list also fixes the number of warnings and their order. The fake host
    // numbers fields by sorted name, so spacnig comes before threads although the order in the
    // call could be another. One key has two letters swapped and the other has one too many, two
    // kinds of slip the nearest match has to cover.
    EXPECT_EQ(fake::console(),
              (std::vector<std::string>{
                  "[warn]     opts.spacnig is not an option and is ignored; the closest option is opts.spacing\n",
                  "[warn]     opts.threads is not an option and is ignored; the closest option is opts.thread\n"}));
}

// The backend query, and its side effect on the environment: a device order chosen by the user is
// kept, and a missing one is set.
TEST_F(Gateway, BackendQueryAndDeviceOrder) {
    // The last argument overwrites, so a value inherited from the shell cannot change the test.
    setenv("CUDA_DEVICE_ORDER", "FASTEST_FIRST", 1);
    std::vector<mxArray*> out;
    ASSERT_EQ(fake::call({fake::str("backend")}, 1, &out), "");
    // out is filled only when the call succeeded, which the ASSERT above has settled before out[0]
    // is read.
    EXPECT_EQ(fake::of(out[0])->text, "onnxruntime");
    EXPECT_STREQ(getenv("CUDA_DEVICE_ORDER"), "FASTEST_FIRST");
    // The second half needs the variable absent, not merely empty, to reach the case where the
    // gateway sets it.
    unsetenv("CUDA_DEVICE_ORDER");
    ASSERT_EQ(fake::call({fake::str("backend")}, 1, &out), "");
    // With PCI_BUS_ID, CUDA numbers devices by their place on the bus and not by speed.
    // EXPECT_STREQ treats a null pointer as a mismatch, so a variable left unset fails the test
    // without a crash.
    EXPECT_STREQ(getenv("CUDA_DEVICE_ORDER"), "PCI_BUS_ID");
}

}  // namespace
