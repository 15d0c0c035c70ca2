// The sliding-window driver against the math, with models whose output is
// known exactly (see scripts/make_test_models.py):
//   linear18      class c = W1[c] x + B1[c],  W1[c] = (c + 1)/8,  B1[c] = (c - 9)/4
//   linear18_alt  class c = W2[c] x + B2[c],  W2[c] = -(c + 2)/16, B2[c] = (2c + 1)/8
//   position8     linear18 + (64z + 8y + x) at tile voxel (z, y, x), patch 8x8x8 only
//   pinned18(_alt)  linear18 (linear18_alt) with zero weights outside classes
//                 0-3, 13 and 14, so the other classes are B1[c] (B2[c]) everywhere
// A per-voxel affine model must come out of the blending unchanged whatever
// the tiles, since the weights of every voxel sum to one after normalising.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/console_capture.h"
#include "tests/common/test_models.h"
#include "core/models/constant_scores.h"
#include "core/base/korv_log.h"
#include "core/inference/sliding.h"

namespace {

using korv_test::clear_console;
using korv_test::console_lines_with;
using korv_test::model_path;

float w1(int64_t c) { return (c + 1) / 8.0f; }
float b1(int64_t c) { return (c - 9) / 4.0f; }
float w2(int64_t c) { return -(c + 2) / 16.0f; }
float b2(int64_t c) { return (2 * c + 1) / 8.0f; }

korv::Volume make_volume(int64_t nz, int64_t ny, int64_t nx) {
    korv::Volume vol;
    vol.nz = nz;
    vol.ny = ny;
    vol.nx = nx;
    vol.data.resize(static_cast<size_t>(nz * ny * nx));
    uint32_t state = 12345u;
    for (float& v : vol.data) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f * 6.0f - 3.0f;  // [-3, 3)
    }
    return vol;
}

korv::SlidingParams params_of(std::array<int64_t, 3> patch, float step = 0.5f, int32_t threads = 2,
                              int64_t num_classes = 18) {
    korv::SlidingParams params;
    params.patch = patch;
    params.num_classes = num_classes;
    params.threads = threads;
    params.step = step;
    params.verbose = false;
    params.device = "cpu";
    return params;
}

korv::ClassScores run(const korv::Volume& vol, const std::vector<std::string>& models,
                      std::array<int64_t, 3> patch, float step = 0.5f, int32_t threads = 2,
                      int64_t num_classes = 18, korv::SlidingReport* report = nullptr) {
    return korv::sliding_window(vol, korv::ModelSet::read(models), params_of(patch, step, threads, num_classes), report);
}

// Expected score of class c at voxel index i as a function of the input value.
template <class F>
void expect_scores(const korv::ClassScores& s, const korv::Volume& vol, F expected) {
    ASSERT_EQ(s.nc, 18);
    ASSERT_EQ(s.nz, vol.nz);
    ASSERT_EQ(s.ny, vol.ny);
    ASSERT_EQ(s.nx, vol.nx);
    const int64_t voxels = vol.nz * vol.ny * vol.nx;
    ASSERT_EQ(s.data.size(), static_cast<size_t>(18 * voxels));
    for (int64_t c = 0; c < 18; ++c) {
        for (int64_t i = 0; i < voxels; ++i) {
            const float want = expected(c, i);
            ASSERT_NEAR(s.data[c * voxels + i], want, 2e-5f * (1.0f + std::fabs(want)))
                << "class " << c << " voxel " << i;
        }
    }
}

class SlidingTest : public ::testing::Test {
protected:
    void SetUp() override {
        korv::set_verbose(false);
        clear_console();
        unsetenv("KORVANE_PHASE");
        unsetenv("KORVANE_OP_PROFILE");
    }
    void TearDown() override {
        unsetenv("KORVANE_PHASE");
        unsetenv("KORVANE_OP_PROFILE");
    }
};

TEST_F(SlidingTest, ImageOfPatchSizeGivesMeanOverFolds) {
    const korv::Volume vol = make_volume(6, 7, 8);
    const auto s = run(vol, {model_path("linear18.onnx"), model_path("linear18_alt.onnx")}, {6, 7, 8});
    expect_scores(s, vol, [&](int64_t c, int64_t i) {
        const float x = vol.data[i];
        return ((w1(c) * x + b1(c)) + (w2(c) * x + b2(c))) / 2.0f;
    });
}

TEST_F(SlidingTest, MembersRunsTheFirstModelsAlone) {
    const korv::Volume vol = make_volume(6, 7, 8);
    korv::SlidingParams params = params_of({6, 7, 8});
    params.members = 1;
    korv::SlidingReport report;
    const auto s = korv::sliding_window(
        vol, korv::ModelSet::read({model_path("linear18.onnx"), model_path("linear18_alt.onnx")}), params, &report);
    EXPECT_EQ(report.folds.size(), 1u);
    expect_scores(s, vol, [&](int64_t c, int64_t i) { return w1(c) * vol.data[i] + b1(c); });
}

TEST_F(SlidingTest, OverlappingTilesReproduceAffineModels) {
    struct Case {
        std::array<int64_t, 3> extents, patch;
        float step;
    };
    const Case cases[] = {
        {{20, 17, 23}, {8, 8, 8}, 0.5f},   // overlap on every axis, uneven strides
        {{9, 30, 8}, {9, 6, 8}, 0.3f},     // one tile along z and x, many along y
        {{16, 16, 16}, {8, 8, 8}, 1.0f},   // tiles abut without overlap
        {{13, 11, 12}, {5, 7, 6}, 0.75f},  // non-cubic patch, sparse overlap
        {{5, 20, 9}, {8, 8, 8}, 0.5f},     // padded along z, tiled along y and x
    };
    for (const Case& t : cases) {
        SCOPED_TRACE("extents " + std::to_string(t.extents[0]) + "x" + std::to_string(t.extents[1]) + "x" +
                     std::to_string(t.extents[2]));
        const korv::Volume vol = make_volume(t.extents[0], t.extents[1], t.extents[2]);
        const auto s = run(vol, {model_path("linear18.onnx"), model_path("linear18_alt.onnx")}, t.patch, t.step);
        expect_scores(s, vol, [&](int64_t c, int64_t i) {
            const float x = vol.data[i];
            return ((w1(c) * x + b1(c)) + (w2(c) * x + b2(c))) / 2.0f;
        });
    }
}

TEST_F(SlidingTest, SpareScoresAreReusedAsTheAccumulator) {
    // A later run of the networks is given the memory of the earlier one's
    // scores, whatever it holds: the sums must start from zero all the same.
    const korv::Volume vol = make_volume(5, 20, 9);  // padded along z, tiled along y and x
    korv::SlidingParams params;
    params.patch = {8, 8, 8};
    params.threads = 2;
    params.verbose = false;
    params.device = "cpu";
    const korv::ModelSet models = korv::ModelSet::read({model_path("linear18.onnx"), model_path("linear18_alt.onnx")});
    struct Row { const char* what; size_t size; };
    const Row rows[] = {{"large enough, garbage inside", 18 * 8 * 20 * 9 + 7}, {"too small", 100}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<float> spare(row.size, 1e30f);
        params.spare_scores = &spare;
        const korv::ClassScores s = korv::sliding_window(vol, models, params);
        EXPECT_TRUE(spare.empty());
        expect_scores(s, vol, [&](int64_t c, int64_t i) {
            const float x = vol.data[i];
            return ((w1(c) * x + b1(c)) + (w2(c) * x + b2(c))) / 2.0f;
        });
    }
}

TEST_F(SlidingTest, AKeptMapAndWeightsGiveTheScoresOfAFreshRun) {
    // Overlapping tiles of position8 blend by the Gaussian weights: a run
    // that reuses the map and weight sums of an earlier one over the same
    // grid gives a fresh run's scores to the bit; a run over another grid
    // replaces what was kept.
    const std::vector<std::string> models = {model_path("position8.onnx")};
    korv::SlidingReuse reuse;
    korv::SlidingParams params = params_of({8, 8, 8}, 0.5f, 2, 18);
    params.reuse = &reuse;
    korv::Volume first = make_volume(5, 20, 9);
    korv::Volume again = first;
    for (float& v : again.data) v = 1.5f - v;
    struct Row { const char* what; const korv::Volume* vol; };
    const korv::Volume other = make_volume(9, 12, 17);
    const Row rows[] = {{"first run fills it", &first},
                        {"same grid and tile: reused", &again},
                        {"another grid: replaced", &other},
                        {"that grid again: reused", &other}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const korv::ClassScores kept = korv::sliding_window(*row.vol, korv::ModelSet::read(models), params);
        const korv::ClassScores fresh = run(*row.vol, models, {8, 8, 8});
        ASSERT_EQ(kept.data.size(), fresh.data.size());
        EXPECT_EQ(std::memcmp(kept.data.data(), fresh.data.data(), fresh.data.size() * sizeof(float)), 0);
        EXPECT_EQ(reuse.grid, (std::array<int64_t, 3>{row.vol->nz < 8 ? 8 : row.vol->nz, row.vol->ny, row.vol->nx}));
    }
}

TEST_F(SlidingTest, SmallImageIsPaddedCentrallyAndCroppedBack) {
    // Extents 5, 6, 8 in an 8x8x8 patch sit at offsets 1, 1, 0 (the odd
    // extra voxel after the image); position8 reveals where each voxel ran.
    const korv::Volume vol = make_volume(5, 6, 8);
    const auto s = run(vol, {model_path("position8.onnx")}, {8, 8, 8});
    expect_scores(s, vol, [&](int64_t c, int64_t i) {
        const int64_t z = i / 48, y = i / 8 % 6, x = i % 8;
        return w1(c) * vol.data[i] + b1(c) + static_cast<float>(64 * (z + 1) + 8 * (y + 1) + x);
    });
}

// A per-voxel model passes with any weights that sum to one; position8 sees
// where in its tile a voxel ran, so overlapping tiles disagree and only the
// Gaussian weights give the blend. Expected from the formula itself:
// w(i) = exp(-0.5 ((i - 4) / 1)^2) per axis of the 8-voxel tile.
TEST_F(SlidingTest, OverlappingTilesBlendWithGaussianWeights) {
    const korv::Volume vol = make_volume(12, 8, 11);  // tiles at z 0, 4 and x 0, 3
    const auto s = run(vol, {model_path("position8.onnx")}, {8, 8, 8});
    auto w = [](int64_t i) { return std::exp(-0.5 * double(i - 4) * double(i - 4)); };
    const int64_t starts_z[] = {0, 4}, starts_x[] = {0, 3};
    expect_scores(s, vol, [&](int64_t c, int64_t i) {
        const int64_t z = i / (8 * 11), y = i / 11 % 8, x = i % 11;
        double sum = 0.0, weights = 0.0;
        for (int64_t sz : starts_z) {
            for (int64_t sx : starts_x) {
                const int64_t tz = z - sz, tx = x - sx;
                if (tz < 0 || tz >= 8 || tx < 0 || tx >= 8) continue;
                const double weight = w(tz) * w(y) * w(tx);
                sum += weight * (64.0 * tz + 8.0 * y + tx);
                weights += weight;
            }
        }
        return static_cast<float>(w1(c) * vol.data[i] + b1(c) + sum / weights);
    });
}

TEST_F(SlidingTest, FoldsAndWorkersDoNotChangeTheAverage) {
    const korv::Volume vol = make_volume(10, 9, 11);  // 27 tiles
    const std::array<int64_t, 3> patch{6, 6, 6};
    const auto one = run(vol, {model_path("small3.onnx")}, patch, 0.5f, 1);

    // Two identical folds: each sum doubles, and so does the divisor.
    const auto two = run(vol, {model_path("small3.onnx"), model_path("small3.onnx")}, patch, 0.5f, 1);
    ASSERT_EQ(two.data.size(), one.data.size());
    for (size_t i = 0; i < one.data.size(); ++i) {
        ASSERT_NEAR(two.data[i], one.data[i], 1e-6f * (1.0f + std::fabs(one.data[i]))) << i;
    }

    // Each class is summed in the same order by whichever worker owns it.
    for (int32_t threads : {2, 3, 7, 18, 0}) {
        EXPECT_EQ(run(vol, {model_path("small3.onnx")}, patch, 0.5f, threads).data, one.data)
            << threads << " workers";
    }
}

bool learned(int64_t c) { return c <= 3 || c == 13 || c == 14; }

TEST_F(SlidingTest, ConstantChannelsAreReadFromTheLastConvolution) {
    for (const char* name : {"pinned18.onnx", "pinned18_float_data.onnx"}) {
        SCOPED_TRACE(name);
        const auto values = korv::ModelFile::read(model_path(name)).constant_channels();
        ASSERT_EQ(values.size(), 18u);
        for (int64_t c = 0; c < 18; ++c) {
            if (learned(c)) {
                EXPECT_FALSE(values[c].has_value()) << c;
            } else {
                ASSERT_TRUE(values[c].has_value()) << c;
                EXPECT_EQ(*values[c], b1(c)) << c;
            }
        }
    }
    // Every channel varies; the last node is no Conv; no file (nothing to
    // run either: the set refuses it).
    const auto varying = korv::ModelFile::read(model_path("small3.onnx")).constant_channels();
    ASSERT_EQ(varying.size(), 18u);
    for (const auto& v : varying) EXPECT_FALSE(v.has_value());
    EXPECT_TRUE(korv::ModelFile::read(model_path("position8.onnx")).constant_channels().empty());
    EXPECT_THROW(korv::ModelFile::read(model_path("no_such_model.onnx")), std::runtime_error);

    // Damaged files (every prefix, and bytes overwritten) are read within
    // their bounds; a prefix that loses the graph pins nothing.
    std::ifstream in(model_path("pinned18.onnx"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 100u);
    for (size_t n = 0; n < bytes.size(); ++n) {
        const auto cut = korv::constant_score_channels(reinterpret_cast<const uint8_t*>(bytes.data()), n);
        EXPECT_TRUE(cut.empty() || cut.size() == 18u) << n;
    }
    uint32_t state = 7u;
    for (int trial = 0; trial < 2000; ++trial) {
        std::string damaged = bytes;
        for (int k = 0; k < 3; ++k) {
            state = state * 1664525u + 1013904223u;
            damaged[(state >> 8) % damaged.size()] = static_cast<char>(state >> 24);
        }
        korv::constant_score_channels(reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size());
    }
}

// Pinned channels are filled in rather than accumulated: the result is the
// same average, over padded, tiled and whole images, and a member that
// varies a channel keeps it accumulated.
TEST_F(SlidingTest, SpareScoresHoldTheTileOfAWholeImageWithPinnedChannels) {
    // One unpadded tile is the whole image: its output becomes the scores,
    // and a spare of any content or size is taken for that output.
    const korv::Volume vol = make_volume(8, 8, 8);
    korv::SlidingParams params = params_of({8, 8, 8});
    const korv::ModelSet models = korv::ModelSet::read({model_path("pinned18.onnx"), model_path("pinned18_alt.onnx")});
    struct Row { const char* what; size_t size; };
    const Row rows[] = {{"the scores' size, garbage inside", 18 * 8 * 8 * 8}, {"larger", 18 * 8 * 8 * 8 + 9},
                        {"too small", 100}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<float> spare(row.size, 1e30f);
        params.spare_scores = &spare;
        params.members = 0;
        const korv::ClassScores s = korv::sliding_window(vol, models, params);
        EXPECT_TRUE(spare.empty());
        expect_scores(s, vol, [&](int64_t c, int64_t i) {
            const float x = learned(c) ? vol.data[i] : 0.0f;
            return ((w1(c) * x + b1(c)) + (w2(c) * x + b2(c))) / 2.0f;
        });
        // One member: its output is the scores, nothing accumulated.
        spare.assign(row.size, 1e30f);
        params.members = 1;
        const korv::ClassScores alone = korv::sliding_window(vol, models, params);
        EXPECT_TRUE(spare.empty());
        expect_scores(alone, vol, [&](int64_t c, int64_t i) { return w1(c) * (learned(c) ? vol.data[i] : 0.0f) + b1(c); });
    }
}

TEST_F(SlidingTest, PinnedChannelsGiveTheSameAverage) {
    struct Case {
        std::array<int64_t, 3> extents, patch;
    };
    const Case cases[] = {{{20, 17, 23}, {8, 8, 8}}, {{5, 6, 8}, {8, 8, 8}}, {{8, 8, 8}, {8, 8, 8}}};
    for (const Case& t : cases) {
        SCOPED_TRACE("extents " + std::to_string(t.extents[0]) + "x" + std::to_string(t.extents[1]) + "x" +
                     std::to_string(t.extents[2]));
        const korv::Volume vol = make_volume(t.extents[0], t.extents[1], t.extents[2]);
        const auto both = run(vol, {model_path("pinned18.onnx"), model_path("pinned18_alt.onnx")}, t.patch);
        expect_scores(both, vol, [&](int64_t c, int64_t i) {
            const float x = learned(c) ? vol.data[i] : 0.0f;
            return ((w1(c) * x + b1(c)) + (w2(c) * x + b2(c))) / 2.0f;
        });
        const auto mixed = run(vol, {model_path("pinned18.onnx"), model_path("linear18_alt.onnx")}, t.patch);
        expect_scores(mixed, vol, [&](int64_t c, int64_t i) {
            const float x = vol.data[i];
            return ((w1(c) * (learned(c) ? x : 0.0f) + b1(c)) + (w2(c) * x + b2(c))) / 2.0f;
        });
    }
}

TEST_F(SlidingTest, Failures) {
    const korv::Volume vol = make_volume(10, 10, 10);
    const std::string m17 = model_path("linear17.onnx"), m18 = model_path("linear18.onnx");
    struct Case {
        std::vector<std::string> models;
        size_t tile_lines;  // progress lines printed before the failure
        std::string message;
    };
    const Case cases[] = {
        {{}, 0, "no model paths provided"},
        // Fold 0 is refused before any tile runs.
        {{m17}, 0, "fold 0 (" + m17 + ") declares num_classes=17 but caller passed num_classes=18"},
        // Fold 1 fails after fold 0 ran all of its 8 tiles.
        {{m18, m17}, 8, "fold 1 (" + m17 + ") declares num_classes=17 but caller passed num_classes=18"},
    };
    korv::set_verbose(true);
    for (const Case& c : cases) {
        clear_console();
        try {
            run(vol, c.models, {8, 8, 8});
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(console_lines_with("[tile]").size(), c.tile_lines) << c.message;
    }
}

TEST_F(SlidingTest, ConsoleLines) {
    korv::set_verbose(true);
    const korv::Volume vol = make_volume(5, 11, 12);  // z padded to 8; 1x2x2 tiles
    const std::string a = model_path("linear18.onnx"), b = model_path("linear18_alt.onnx");
    run(vol, {a, b}, {8, 8, 8});
    EXPECT_EQ(console_lines_with("[infer]"),
              std::vector<std::string>{"[infer]    image (Z,Y,X) (8,11,12)  patch (8,8,8)  step 0.50  "
                                       "tiles 4  weights 2  backend onnxruntime"});
    EXPECT_EQ(console_lines_with("[weight]"),
              (std::vector<std::string>{"[weight]   1/2  " + a, "[weight]   2/2  " + b}));
    // Progress restarts with every fold and ends at the tile count.
    std::vector<std::string> counts;
    for (const std::string& line : console_lines_with("[tile]")) counts.push_back(line.substr(line.find("] ", 8) + 2, 3));
    EXPECT_EQ(counts, (std::vector<std::string>{"1/4", "2/4", "3/4", "4/4", "1/4", "2/4", "3/4", "4/4"}));
}

// A small image runs in a tile shrunk to it, rounded up to the multiple the
// model states, with the same per-voxel result as a tile of the full patch.
TEST_F(SlidingTest, TileShrinksToSmallImages) {
    korv::set_verbose(true);
    const korv::Volume vol = make_volume(5, 11, 12);
    const korv::ClassScores s = run(vol, {model_path("linear18_multiple4.onnx")}, {16, 16, 16});
    EXPECT_EQ(console_lines_with("[infer]"),
              std::vector<std::string>{"[infer]    image (Z,Y,X) (8,12,12)  patch (8,12,12)  step 0.50  "
                                       "tiles 1  weights 1  backend onnxruntime"});
    expect_scores(s, vol, [&](int64_t c, int64_t i) { return w1(c) * vol.data[i] + b1(c); });
    try {
        run(vol, {model_path("bad_multiple.onnx")}, {16, 16, 16});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ORT: " + model_path("bad_multiple.onnx") +
                                             " has metadata spatial_multiple='four'; it must be an integer from 1 "
                                             "to 1024");
    }
}

TEST_F(SlidingTest, TimingReportOnTheConsoleWhenAskedFor) {
    const korv::Volume vol = make_volume(10, 8, 8);  // 2 tiles
    const std::vector<std::string> models{model_path("linear18.onnx"), model_path("linear18_alt.onnx")};
    const std::regex report(
        "\\[sliding\\] fold 0 make_engine \\(model load \\+ session \\+ resize\\): [0-9]+\\.[0-9] ms\n"
        "\n\\[sliding\\] fold 0 CPU/GPU split over 2 tiles:\n"
        "  patch gather \\(CPU\\)      : +[0-9]+\\.[0-9] ms  \\( +[0-9]+\\.[0-9] ms/tile\\)\n"
        "  run_tile \\(GPU\\+xfer\\)     : +[0-9]+\\.[0-9] ms  \\( +[0-9]+\\.[0-9] ms/tile\\)\n"
        "  gaussian accumulate\\(CPU\\): +[0-9]+\\.[0-9] ms  \\( +[0-9]+\\.[0-9] ms/tile\\)\n"
        "\\[sliding\\] fold 1 make_engine [^\n]*\n\n\\[sliding\\] fold 1 CPU/GPU split over 2 tiles:\n"
        "(  [^\n]*\n){3}");
    struct Case {
        const char* variable;  // set to "" (present but empty); null: neither set
        bool report;
    };
    const Case cases[] = {{"KORVANE_PHASE", true}, {"KORVANE_OP_PROFILE", true}, {nullptr, false}};
    for (const Case& c : cases) {
        SetUp();
        if (c.variable != nullptr) setenv(c.variable, "", 1);
        korv_test::StderrCapture capture;
        korv::SlidingReport timings;
        run(vol, models, {8, 8, 8}, 0.5f, 2, 18, &timings);
        // Through the console sink, whatever the verbosity (off here).
        clear_console();
        korv::print_sliding_report(timings);
        const std::string text = korv_test::console_text();
        if (c.report) {
            EXPECT_TRUE(std::regex_match(text, report)) << c.variable << ":\n" << text;
        } else {
            EXPECT_EQ(text, "");
        }
        EXPECT_EQ(capture.text(), "");  // nothing past the sink
    }
}

}  // namespace
