// The tile a budget chooses, from the arithmetic of the plan, and the cache
// record of a model's working memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/memory/memory_plan.h"
#include "core/memory/model_memory.h"
#include "tests/common/temp_dir.h"

namespace {

using korv::ModelMemory;
using Tile = std::array<int64_t, 3>;
constexpr int64_t kMiB = 1 << 20;

ModelMemory unet_like(int64_t multiple, Tile declared = {-1, -1, -1}) {
    ModelMemory m;
    m.fixed_bytes = 40 * kMiB;
    m.bytes_per_voxel = 400.0;
    m.declared = declared;
    m.multiple = multiple;
    return m;
}

korv::CallGrids brain() {
    korv::CallGrids g;
    g.image = {181, 217, 181};
    g.crop = {140, 172, 142};
    g.resampled = {140, 172, 142};
    g.output = g.image;
    return g;
}

TEST(MemoryPlan, LargestTileWithinTheBudget) {
    struct Row {
        const char* what;
        int64_t budget_mib;
        std::vector<ModelMemory> models;
        Tile patch;
        Tile want;
        bool fits;
    };
    const Row rows[] = {
        {"no budget: the patch as fit_tile leaves it", 0, {unet_like(64)}, {256, 256, 192}, {192, 192, 192}, true},
        {"ample budget: the same", 64 * 1024, {unet_like(64)}, {256, 256, 192}, {192, 192, 192}, true},
        // 192^3 needs about 3.3 GB, 128x192x192 2.7 GB, 128x128x192 1.9 GB (worked by hand).
        {"the longest axis shrinks first (z before y on a tie), one multiple at a time", 2500, {unet_like(64)},
         {256, 256, 192}, {128, 128, 192}, true},
        // 144x176x144 needs 2.1 GB, 144x160x144 1.9 GB, 144^3 1.78 GB.
        {"a finer multiple gives a finer choice", 1850, {unet_like(16)}, {256, 256, 192}, {144, 144, 144}, true},
        // Multiple 32: 160x192x160 needs 2.7 GB, 160^3 2.3 GB.
        {"an ensemble: the common multiple", 2500, {unet_like(16), unet_like(32)}, {256, 256, 192}, {160, 160, 160},
         true},
        // 192x192x96 needs 2.1 GB, 128x192x96 1.5 GB.
        {"a fixed axis keeps its extent", 2000, {unet_like(64, {-1, -1, 96})}, {256, 256, 96}, {128, 192, 96}, true},
        {"nothing fits: the smallest tile, refused", 300, {unet_like(64)}, {256, 256, 192}, {64, 64, 64}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const korv::TilePlan plan = korv::plan_tile(100 * kMiB, brain(), row.models, row.patch, row.budget_mib * kMiB);
        EXPECT_EQ(plan.tile, row.want);
        EXPECT_EQ(plan.fits, row.fits);
        if (row.budget_mib > 0 && plan.fits) {
            EXPECT_LE(plan.predicted_bytes, row.budget_mib * kMiB);
        }
    }
}

TEST(MemoryPlan, PredictionGrowsWithTheTileAndTheModel) {
    const korv::CallGrids g = brain();
    const int64_t small = korv::predict_growth_bytes(g, {unet_like(64)}, {64, 64, 64});
    const int64_t large = korv::predict_growth_bytes(g, {unet_like(64)}, {128, 128, 128});
    // 7 x 64^3 more voxels at 400 model bytes and 20 floats of tile buffers each.
    EXPECT_EQ(large - small, 7 * 64 * 64 * 64 * (400 + 20 * 4));
    ModelMemory heavier = unet_like(64);
    heavier.fixed_bytes += 100 * kMiB;
    EXPECT_EQ(korv::predict_growth_bytes(g, {unet_like(64), heavier}, {64, 64, 64}) - small, 100 * kMiB);
}

TEST(MemoryPlan, OnlyVaryingChannelsAreAccumulated) {
    // With a whole-image tile the inference stage is the peak; twelve
    // pinned channels take twelve planes of the working grid off it.
    korv::CallGrids g = brain();
    const Tile tile{144, 176, 144};
    const int64_t all = korv::predict_growth_bytes(g, {unet_like(16)}, tile);
    g.accumulated_classes = 6;
    EXPECT_EQ(all - korv::predict_growth_bytes(g, {unet_like(16)}, tile), 12 * 144 * 176 * 144 * 4);
}

TEST(MemoryPlan, BiasFieldRoundsHoldTwoSetsOfRefinementArrays) {
    // 64 refined classes with passes=2 ran 1.3 GB past the prediction: while
    // the field is fitted, the last round's posteriors live beside the next
    // round's. At a small tile the refinement is the peak stage, and the
    // second set is one more index, share and prior per grid voxel.
    korv::CallGrids g = brain();
    g.classes = 64;
    g.refined_classes = 64;
    const Tile tile{64, 64, 64};
    const int64_t once = korv::predict_growth_bytes(g, {unet_like(16)}, tile);
    g.bias_field = true;
    const int64_t R = 140 * 172 * 142;
    EXPECT_EQ(korv::predict_growth_bytes(g, {unet_like(16)}, tile) - once, (3 + 64) * R * 4);
}

TEST(MemoryPlan, BiasCorrectedImageCountsItsNativeVolumes) {
    // The input's copy on D through every stage; at the inference peak the
    // whole field on R and on C beside it. Asked for or not, the tile
    // chosen under a tight budget must leave room for them.
    korv::CallGrids g = brain();
    g.refined_classes = 3;
    g.bias_field = true;
    const Tile tile{144, 176, 144};
    const int64_t plain = korv::predict_growth_bytes(g, {unet_like(16)}, tile);
    g.bias_corrected = true;
    const int64_t D = 181 * 217 * 181, R = 140 * 172 * 142, C = R;
    EXPECT_EQ(korv::predict_growth_bytes(g, {unet_like(16)}, tile) - plain, (D + R + C) * 4);
    const korv::TilePlan without = korv::plan_tile(100 * kMiB, brain(), {unet_like(16)}, {256, 256, 192}, 0);
    const int64_t budget = without.predicted_bytes + (D + R + C) * 4 / 2;
    korv::CallGrids asked = brain();
    asked.bias_corrected = true;
    EXPECT_EQ(korv::plan_tile(100 * kMiB, brain(), {unet_like(16)}, {256, 256, 192}, budget).tile, without.tile);
    EXPECT_NE(korv::plan_tile(100 * kMiB, asked, {unet_like(16)}, {256, 256, 192}, budget).tile, without.tile);
}

TEST(ModelMemoryCache, RecordRoundTripsAndDamageIsRefused) {
    ModelMemory m = unet_like(16, {-1, 96, -1});
    m.bytes_per_voxel = 379.02604166666669;
    m.first_use_bytes = 27029504;
    ModelMemory back;
    ASSERT_TRUE(korv::detail::parse_model_memory(korv::detail::model_memory_text(m), back));
    EXPECT_EQ(back.fixed_bytes, m.fixed_bytes);
    EXPECT_DOUBLE_EQ(back.bytes_per_voxel, m.bytes_per_voxel);
    EXPECT_EQ(back.first_use_bytes, m.first_use_bytes);
    EXPECT_EQ(back.declared, m.declared);
    EXPECT_EQ(back.multiple, 16);
    const std::string text = korv::detail::model_memory_text(m);
    const std::string damaged[] = {
        "",                                      // an empty file (a write cut short)
        text.substr(0, text.size() / 2),         // half a record
        "korvane model memory 2\n" + text.substr(text.find('\n') + 1),  // a later format
        [&] { std::string t = text; t.replace(t.find("fixed_bytes"), 11, "fixed"); return t; }(),
    };
    for (const std::string& t : damaged) EXPECT_FALSE(korv::detail::parse_model_memory(t, back)) << t;
}

// Records forged by hand or by someone sharing the cache folder; each gave
// the full tile and an out-of-memory kill when believed.
TEST(ModelMemoryCache, ForgedRecordsAreRefused) {
    const auto record = [](const std::string& fixed, const std::string& per_voxel, const std::string& first_use,
                           const std::string& declared, const std::string& multiple) {
        return "korvane model memory 1\nfixed_bytes " + fixed + "\nbytes_per_voxel " + per_voxel +
               "\nfirst_use_bytes " + first_use + "\ndeclared " + declared + "\nmultiple " + multiple + "\n";
    };
    ModelMemory back;
    ASSERT_TRUE(korv::detail::parse_model_memory(record("41943040", "400", "0", "-1 -1 -1", "16"), back));
    const struct {
        const char* what;
        std::string text;
    } forged[] = {
        {"a model that needs no memory", record("0", "0", "0", "-1 -1 -1", "16")},
        {"1e300 bytes per voxel", record("41943040", "1e300", "0", "-1 -1 -1", "16")},
        {"infinitely many bytes per voxel", record("41943040", "inf", "0", "-1 -1 -1", "16")},
        {"NaN bytes per voxel", record("41943040", "nan", "0", "-1 -1 -1", "16")},
        {"fixed bytes that overflow any sum", record("9223372036854775807", "400", "0", "-1 -1 -1", "16")},
        {"fixed bytes beyond 64 bits", record("99999999999999999999", "400", "0", "-1 -1 -1", "16")},
        {"a first use beyond any machine", record("41943040", "400", "9223372036854775807", "-1 -1 -1", "16")},
        {"negative first use", record("41943040", "400", "-1", "-1 -1 -1", "16")},
        {"a declared extent below -1", record("41943040", "400", "0", "-1 -7 -1", "16")},
        {"a declared extent beyond any tile", record("41943040", "400", "0", "-1 1000000 -1", "16")},
        {"a multiple of zero", record("41943040", "400", "0", "-1 -1 -1", "0")},
        {"a multiple beyond any tile", record("41943040", "400", "0", "-1 -1 -1", "9223372036854775807")},
        {"text after the record", record("41943040", "400", "0", "-1 -1 -1", "16") + "fixed_bytes 0\n"},
    };
    for (const auto& f : forged) EXPECT_FALSE(korv::detail::parse_model_memory(f.text, back)) << f.what;
}

// What may be at a record's name in a shared folder: each is refused at
// once, without reading it (a pipe blocked every run, /dev/zero was read
// until the machine ran out of memory).
TEST(ModelMemoryCache, OnlySmallRegularFilesAreRead) {
    korv_test::TempDir dir;
    const std::string good = dir / "good.txt";
    std::ofstream(good) << korv::detail::model_memory_text(unet_like(16));
    ModelMemory back;
    ASSERT_TRUE(korv::detail::read_model_memory_file(good, back));
    const struct {
        const char* what;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"a link to a good record", [&](const std::string& p) { std::filesystem::create_symlink(good, p); }},
        {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"a good record followed by a megabyte", [](const std::string& p) {
             std::ofstream(p) << korv::detail::model_memory_text(unet_like(16)) << std::string(1 << 20, ' ');
         }},
        {"nothing", [](const std::string&) {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir / ("case" + std::to_string(n++) + ".txt");
        c.plant(path);
        EXPECT_FALSE(korv::detail::read_model_memory_file(path, back)) << c.what;
    }
}

// A record measured with another inference library or on another processor
// is another record.
TEST(ModelMemoryCache, NameTellsModelSettingsLibraryAndProcessorApart) {
    using korv::detail::model_memory_cache_name;
    const std::string base = model_memory_cache_name("ab12", 4, true, "1.22.0", "Intel(R) Xeon(R) Gold 6248");
    EXPECT_EQ(base, model_memory_cache_name("ab12", 4, true, "1.22.0", "Intel(R) Xeon(R) Gold 6248"));
    const std::string others[] = {
        model_memory_cache_name("ab13", 4, true, "1.22.0", "Intel(R) Xeon(R) Gold 6248"),
        model_memory_cache_name("ab12", 8, true, "1.22.0", "Intel(R) Xeon(R) Gold 6248"),
        model_memory_cache_name("ab12", 4, false, "1.22.0", "Intel(R) Xeon(R) Gold 6248"),
        model_memory_cache_name("ab12", 4, true, "1.23.0", "Intel(R) Xeon(R) Gold 6248"),
        model_memory_cache_name("ab12", 4, true, "1.22.0", "AMD EPYC 7742 64-Core Processor"),
    };
    for (const std::string& other : others) EXPECT_NE(other, base);
}

// The plan's sums see a saturated figure, never a wrapped one.
TEST(ModelMemoryCache, FigureAtAHugeTileSaturates) {
    ModelMemory m = unet_like(16);
    m.bytes_per_voxel = 1 << 20;
    EXPECT_GT(m.at_tile(int64_t{1} << 50), int64_t{1} << 61);
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A cache folder shared by a cluster's users: links planted at the record's
// name, at the name a temporary of this process would once have had, or at
// the pattern of its temporaries' names, must be replaced or left alone,
// never written through.
TEST(ModelMemoryCache, WritingFollowsNoPlantedLink) {
    korv_test::TempDir dir;
    const std::string record = dir / "memory/model.txt";
    std::filesystem::create_directories(dir / "memory");
    const std::string victims[] = {dir / "victim_at_record", dir / "victim_at_temporary",
                                   dir / "victim_at_pattern"};
    for (const std::string& v : victims) std::ofstream(v) << "someone's data";
    std::filesystem::create_symlink(victims[0], record);
    std::filesystem::create_symlink(victims[1], record + ".tmp" + std::to_string(::getpid()));
    std::filesystem::create_symlink(victims[2], dir / "memory/.korvane-XXXXXX.txt");

    ModelMemory m = unet_like(16);
    ASSERT_TRUE(korv::detail::write_model_memory_file(record, m));
    for (const std::string& v : victims) EXPECT_EQ(file_text(v), "someone's data") << v;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record)));
    EXPECT_EQ(file_text(record), korv::detail::model_memory_text(m));
    // Nothing but the record and the planted links is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "memory"), {}), 3);
}

}  // namespace
