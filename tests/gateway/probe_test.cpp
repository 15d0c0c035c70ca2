// Presets as a pure function of the options and the measured memory, and the
// reading of /proc/meminfo.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "core/resource_probe.h"

namespace {

using korv::Opts;

constexpr uint64_t k6GiB = 6442450944ull;
const std::array<int64_t, 3> kDefaultPatch = {256, 256, 192};
const std::array<int64_t, 3> kMidPatch = {192, 192, 128};
const std::array<int64_t, 3> kSmallPatch = {128, 128, 96};

TEST(Presets, SummaryTable) {
    struct Row {
        const char* what;
        const char* compute;
        bool lowmem;
        int64_t host_mib;
        std::optional<int64_t> gpu_mib;
        std::array<int64_t, 3> patch;
        bool arena;
        int32_t workspace;
        uint64_t gpu_limit;
        int32_t threads;  // with 32 hardware threads
    };
    const Row rows[] = {
        {"nothing tight", "auto", false, 65536, 20000, kDefaultPatch, true, 1, 0, 16},
        {"memory unknown", "cpu", false, 0, std::nullopt, kDefaultPatch, true, 1, 0, 16},
        {"host tight only", "cpu", false, 8000, std::nullopt, kDefaultPatch, false, 1, 0, 8},
        {"host at 14335 MiB is tight", "cpu", false, 14335, std::nullopt, kDefaultPatch, false, 1, 0, 8},
        {"host at 14336 MiB is not", "cpu", false, 14336, std::nullopt, kDefaultPatch, true, 1, 0, 16},
        {"gpu tight only", "auto", false, 65536, 6000, kDefaultPatch, true, 0, k6GiB, 16},
        {"gpu tight ignored without a GPU request", "cpu", false, 65536, 6000, kDefaultPatch, true, 1, 0, 16},
        {"host and gpu tight", "cuda", false, 8000, 6000, kDefaultPatch, false, 0, k6GiB, 8},
        {"lowmem, no GPU request", "cpu", true, 65536, std::nullopt, kMidPatch, false, 1, 0, 8},
        {"lowmem, small GPU", "auto", true, 65536, 6000, kSmallPatch, false, 0, k6GiB, 8},
        {"lowmem, 10000 MiB GPU", "tensorrt", true, 65536, 10000, kMidPatch, false, 0, k6GiB, 8},
        {"lowmem, GPU unknown", "auto", true, 65536, std::nullopt, kMidPatch, false, 0, k6GiB, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Opts o;
        o.compute = row.compute;
        o.lowmem = row.lowmem;
        korv::apply_presets(o, row.host_mib, row.gpu_mib, 32);
        EXPECT_EQ(o.patch, row.patch);
        EXPECT_EQ(o.tuning.arena, row.arena);
        EXPECT_EQ(o.tuning.cudnn_max_workspace, row.workspace);
        EXPECT_EQ(o.tuning.gpu_mem_limit, row.gpu_limit);
        EXPECT_EQ(o.thread, row.threads);
    }
}

TEST(Presets, GivenValuesAreNeverOverridden) {
    Opts o;
    o.lowmem = true;
    o.patch = {64, 64, 64};
    o.patch_given = true;
    o.tuning.arena = true;
    o.arena_given = true;
    o.tuning.cudnn_max_workspace = 1;
    o.cudnn_max_workspace_given = true;
    o.tuning.gpu_mem_limit = 0;  // 0 given on a tight GPU stays 0
    o.gpu_mem_limit_given = true;
    o.thread = 32;
    const korv::PresetOutcome p = korv::apply_presets(o, 8000, 6000, 4);
    EXPECT_EQ(o.patch, (std::array<int64_t, 3>{64, 64, 64}));
    EXPECT_TRUE(o.tuning.arena);
    EXPECT_EQ(o.tuning.cudnn_max_workspace, 1);
    EXPECT_EQ(o.tuning.gpu_mem_limit, 0u);
    EXPECT_EQ(o.thread, 32);  // a positive count is kept, beyond the cap
    EXPECT_FALSE(p.auto_threads);
    EXPECT_TRUE(p.host_preset && p.gpu_preset);
}

TEST(Presets, HardwareThreadCount) {
    struct Row { unsigned hardware; int64_t host_mib; int32_t want; };
    const Row rows[] = {{2, 65536, 2}, {0, 65536, 4}, {64, 65536, 16}, {64, 8000, 8}};
    for (const Row& row : rows) {
        Opts o;
        o.compute = "cpu";
        korv::apply_presets(o, row.host_mib, std::nullopt, row.hardware);
        EXPECT_EQ(o.thread, row.want) << row.hardware;
    }
}

TEST(Meminfo, ReadsMemAvailableOnly) {
    const std::string path = ::testing::TempDir() + "/meminfo";
    struct Row { const char* content; int64_t want; };
    const Row rows[] = {
        {"MemTotal:       32000000 kB\nMemAvailable:    8192000 kB\n", 8000},
        {"MemTotal:       32000000 kB\nMemFree:    8192000 kB\n", 0},  // no MemAvailable line
        {"MemAvailable: lots\n", 0},
    };
    for (const Row& row : rows) {
        std::ofstream(path) << row.content;
        EXPECT_EQ(korv::read_host_mib(path.c_str()), row.want) << row.content;
    }
    EXPECT_EQ(korv::read_host_mib("/nonexistent/meminfo"), 0);
    EXPECT_GT(korv::read_host_mib(), 0);
}

}  // namespace
