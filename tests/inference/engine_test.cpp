// The ONNX Runtime engine on a machine without a GPU: device requests,
// class count and output checks, tile layout, and the library's log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/console_capture.h"
#include "tests/common/test_models.h"
#include "core/inference/engine.h"
#include "core/base/korv_log.h"
#include "engines/engine_ort.h"

namespace {

using korv_test::clear_console;
using korv_test::console_lines;
using korv_test::console_lines_with;
using korv_test::model_path;

const std::array<int64_t, 3> kPatch{4, 5, 6};
const int64_t kTileVoxels = 4 * 5 * 6;

std::vector<float> ramp_tile(int64_t n) {
    std::vector<float> tile(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) tile[i] = static_cast<float>(i % 37) * 0.25f - 4.0f;
    return tile;
}

// The engines are built from a model's bytes, read here.
korv::ModelFile model_file(const std::string& name) { return korv::ModelFile::read(model_path(name)); }

std::string error_of(const std::string& model, const std::string& device,
                     std::array<int64_t, 3> patch = kPatch) {
    try {
        korv::make_engine(korv::ModelFile::read(model), patch, 1, device, korv::EngineTuning{}, true);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        korv::set_verbose(true);
        clear_console();
    }
};

// linear18.onnx: class c = (c + 1)/8 * x + (c - 9)/4 for every voxel.
void expect_linear18(korv::Engine& engine) {
    ASSERT_EQ(engine.num_classes(), 18);
    const std::vector<float> in = ramp_tile(kTileVoxels);
    std::vector<float> out(18 * kTileVoxels, -1.0f);
    engine.run_tile(in.data(), out.data());
    for (int64_t c = 0; c < 18; ++c) {
        for (int64_t i = 0; i < kTileVoxels; ++i) {
            const float expected = (c + 1) / 8.0f * in[i] + (c - 9) / 4.0f;
            ASSERT_NEAR(out[c * kTileVoxels + i], expected, 1e-5f) << "class " << c << " voxel " << i;
        }
    }
}

TEST_F(EngineTest, CpuRequestsBuildWithoutCudaProbe) {
    struct Case {
        const char* device;
        int32_t threads;
        bool arena;
    };
    const Case cases[] = {
        {"cpu", 1, true},   // plain CPU request
        {"CUDA", 2, true},  // device names are case-sensitive: not the CUDA path
        {"", 0, true},      // empty request; ONNX Runtime picks the thread count
        {"cpu", 1, false},  // low-memory preset: no arena, no memory pattern
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("device '") + c.device + "'");
        clear_console();
        korv::EngineTuning tuning;
        tuning.arena = c.arena;
        auto engine = korv::make_engine(model_file("linear18.onnx"), kPatch, c.threads, c.device, tuning, true);
        expect_linear18(*engine);
        EXPECT_TRUE(console_lines_with("[cuda]").empty());
    }
}

TEST_F(EngineTest, AutoFallsBackToCpuAndCudaFailsWithTheLibraryMessage) {
    auto engine = korv::make_engine(model_file("linear18.onnx"), kPatch, 1, "auto", korv::EngineTuning{}, true);
    expect_linear18(*engine);
    // One line, no separate "probing" line before it.
    const std::vector<std::string> lines = console_lines_with("[cuda]");
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "[cuda]     unavailable (", tail = "); using CPU";
    ASSERT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
    ASSERT_GT(lines[0].size(), head.size() + tail.size());
    ASSERT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
    const std::string library_message =
        lines[0].substr(head.size(), lines[0].size() - head.size() - tail.size());

    // The same failure is fatal for "cuda" and reaches the caller unchanged.
    EXPECT_EQ(error_of(model_path("linear18.onnx"), "cuda"), library_message);

    // Said once per process: later engines (the second network of an
    // ensemble, the next image) fall back to the CPU without a word,
    // verbose or not.
    for (bool verbose : {true, false}) {
        clear_console();
        auto again = korv::make_engine(model_file("linear18.onnx"), kPatch, 1, "auto", korv::EngineTuning{}, verbose);
        expect_linear18(*again);
        EXPECT_TRUE(console_lines_with("[cuda]").empty()) << "verbose " << verbose;
    }
    EXPECT_EQ(error_of(model_path("linear18.onnx"), "cuda"), library_message);
}

TEST_F(EngineTest, ConstructionRefusals) {
    const std::string linear = model_path("linear18.onnx");
    struct Case {
        std::string model, device, message;
    };
    const Case cases[] = {
        // Refused before a session is built.
        {linear, "tensorrt",
         "device=tensorrt requested but korvane was built without TensorRT. Use compute "
         "'cuda', 'cpu' or 'auto'."},
        {linear, "coreml",
         "device=coreml requested but korvane was built without CoreML support. Use compute "
         "'cuda', 'cpu' or 'auto'."},
        // Channel axis is symbolic.
        {model_path("symbolic_channels.onnx"), "cpu",
         "ORT: cannot determine output num_classes from " + model_path("symbolic_channels.onnx") +
             " (output shape rank 5). The model must declare a static channel dim."},
        // No channel axis at all.
        {model_path("rank1_output.onnx"), "cpu",
         "ORT: cannot determine output num_classes from " + model_path("rank1_output.onnx") +
             " (output shape rank 1). The model must declare a static channel dim."},
        // One byte per score: copying floats would read past the output.
        {model_path("uint8_output.onnx"), "cpu",
         "ORT: output of " + model_path("uint8_output.onnx") +
             " is not a float tensor; korvane needs float class scores"},
        // Output extents fixed and different from the patch.
        {model_path("half_static.onnx"), "cpu",
         "ORT: output of " + model_path("half_static.onnx") +
             " declares shape [1,18,4,4,4] but the patch needs [1,18,4,5,6]"},
    };
    for (const Case& c : cases) {
        clear_console();
        EXPECT_EQ(error_of(c.model, c.device), c.message);
        EXPECT_TRUE(console_lines_with("[cuda]").empty()) << c.device;
    }
}

TEST_F(EngineTest, OutputSmallerThanTileIsRefusedWhenRun) {
    // Output extents are symbolic in the file and half the patch when run.
    auto engine = korv::make_engine(model_file("half_dynamic.onnx"), {8, 8, 8}, 1, "cpu",
                                    korv::EngineTuning{}, false);
    ASSERT_EQ(engine->num_classes(), 18);
    const std::vector<float> in = ramp_tile(512);
    std::vector<float> out(18 * 512);  // exactly one tile: any overrun is caught by ASan
    try {
        engine->run_tile(in.data(), out.data());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ORT: output of " + model_path("half_dynamic.onnx") +
                                             " gives shape [1,18,4,4,4] but the patch needs [1,18,8,8,8]");
    }
}

std::vector<float> read_floats(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

TEST_F(EngineTest, TileLayoutMatchesNumpyOnA3x3x3Network) {
    // Reference computed by numpy in the model script for a 6x7x8 tile:
    // any swap of axes or class planes changes the scores.
    const std::vector<float> in = read_floats(model_path("small3_input.f32"));
    const std::vector<float> expected = read_floats(model_path("small3_output.f32"));
    ASSERT_EQ(in.size(), 336u);
    ASSERT_EQ(expected.size(), 18u * 336u);
    auto engine = korv::make_engine(model_file("small3.onnx"), {6, 7, 8}, 1, "cpu", korv::EngineTuning{}, false);
    std::vector<float> out(expected.size());
    engine->run_tile(in.data(), out.data());
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], expected[i], 1e-4f + 1e-5f * std::fabs(expected[i])) << "element " << i;
    }
}

TEST_F(EngineTest, OnlyLibraryErrorsReachTheConsole) {
    // Loading this model makes ONNX Runtime log a WARNING (unused
    // initializer): dropped even with the console verbose.
    auto engine = korv::make_engine(model_file("unused_initializer.onnx"), kPatch, 1, "cpu",
                                    korv::EngineTuning{}, true);
    EXPECT_TRUE(console_lines_with("ORT:").empty());

    // A kernel failing at run time is logged as ERROR: printed as a warning
    // even with the console quiet, and the run still fails.
    korv::set_verbose(false);
    clear_console();
    auto failing = korv::make_engine(model_file("reshape_fail.onnx"), kPatch, 1, "cpu", korv::EngineTuning{}, false);
    const std::vector<float> in = ramp_tile(kTileVoxels);
    std::vector<float> out(18 * kTileVoxels);
    EXPECT_ANY_THROW(failing->run_tile(in.data(), out.data()));
    const std::vector<std::string> lines = console_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[warn]     ORT: Non-zero status code returned while running Reshape node", 0), 0u)
        << lines[0];
}

TEST(CudaTuningOptions, OnlyNonDefaultKnobsInFixedOrder) {
    using Options = std::vector<std::pair<std::string, std::string>>;
    korv::EngineTuning all;
    all.cudnn_max_workspace = 0;
    all.arena_extend = 1;
    all.cudnn_algo = "HEURISTIC";
    all.gpu_mem_limit = 2147483648ull;
    all.device_id = 1;
    korv::EngineTuning odd;
    odd.arena_extend = 2;  // only exactly 1 selects the strategy
    odd.device_id = -1;
    odd.gpu_mem_limit = 18446744073709551615ull;
    struct Case {
        korv::EngineTuning tuning;
        Options expected;
    };
    const Case cases[] = {
        {korv::EngineTuning{}, {}},  // defaults leave the provider untouched
        {all,
         {{"cudnn_conv_use_max_workspace", "0"},
          {"arena_extend_strategy", "kSameAsRequested"},
          {"cudnn_conv_algo_search", "HEURISTIC"},
          {"gpu_mem_limit", "2147483648"},
          {"device_id", "1"}}},
        {odd, {{"gpu_mem_limit", "18446744073709551615"}, {"device_id", "-1"}}},  // unsigned / signed decimal
    };
    for (const Case& c : cases) EXPECT_EQ(korv::detail::cuda_tuning_options(c.tuning), c.expected);
}

TEST(BackendName, StaticText) {
    const char* first = korv::backend_name();
    EXPECT_STREQ(first, "onnxruntime");
    EXPECT_EQ(korv::backend_name(), first);
}

}  // namespace
