// Brain-tissue scores refined by the image's intensities: what the
// refinement does to a prior that is wrong at the borders of its tissues
// in an image with a strong bias field.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/inference/intensity_refinement.h"

namespace {

const char kShipped[] = "classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2";

// A cube of n^3 voxels of grey matter (channel 1) and CSF (channel 3)
// among four score channels, all at -5 until a test sets them; the
// tissues well mixed by a fixed generator, so that every local mean is
// the global one. The probes are the voxels the networks cannot decide.
struct MixedCube {
    static constexpr int64_t n = 24, plane = n * n * n;
    korv::Volume image;
    korv::ClassScores scores;
    std::vector<int64_t> probes;
    uint32_t lcg;

    explicit MixedCube(uint32_t seed) : lcg(seed) {
        image.nz = image.ny = image.nx = n;
        image.data.resize(static_cast<size_t>(plane));
        scores.nc = 4, scores.nz = scores.ny = scores.nx = n;
        scores.data.assign(static_cast<size_t>(4 * plane), -5.0f);
    }
    double uniform() {
        lcg = lcg * 1664525u + 1013904223u;
        return static_cast<double>(lcg >> 8) / static_cast<double>(1u << 24);
    }
    float& grey(int64_t i) { return scores.data[1 * plane + i]; }
    float& csf(int64_t i) { return scores.data[3 * plane + i]; }
    // The share of probes grey matter wins after refining with `text`.
    double grey_share_of_probes(const std::string& text) const {
        korv::ClassScores s = scores;
        korv::refine_with_intensities(image, s, 1.0f, *korv::parse_intensity_refinement(text));
        int64_t won = 0;
        for (int64_t i : probes) won += s.data[1 * plane + i] > s.data[3 * plane + i];
        return static_cast<double>(won) / static_cast<double>(probes.size());
    }
};

// CSF whose voxels spread widely (partial volume with the cortex) beside
// grey matter of one narrow intensity; probes lie just on grey matter's
// side of the midpoint between the two means.
TEST(RefineWithIntensities, APooledVarianceKeepsTheCsfGreyBorderAtTheMidpoint) {
    MixedCube cube(12345);
    for (int64_t i = 0; i < cube.plane; ++i) {
        const double u = cube.uniform();
        if (i % 7 == 0) {  // undecided, at +0.3: the midpoint of -1 and 1 is 0
            cube.image.data[i] = 0.3f;
            cube.grey(i) = cube.csf(i) = 0.0f;
            cube.probes.push_back(i);
        } else if (u < 0.5) {  // CSF, uniform over [-2, 0]: mean -1, variance 1/3
            cube.image.data[i] = static_cast<float>(-2.0 + 4.0 * u);
            cube.csf(i) = 3.0f;
        } else {  // grey matter, 1 +- 0.05
            cube.image.data[i] = static_cast<float>(1.0 + 0.1 * (u - 0.75));
            cube.grey(i) = 3.0f;
        }
    }
    const std::string text = "classes=1,3 sigma_mm=8 weight=1 iterations=2 variance=";
    EXPECT_LT(cube.grey_share_of_probes(text + "per_class"), 0.05);  // the wide CSF reaches past the midpoint
    EXPECT_GT(cube.grey_share_of_probes(text + "pooled"), 0.95);
}

// Sulcal CSF as a 1 mm image shows it: few voxels of pure CSF (-1), many
// of CSF and cortex together (0) that the networks lean to call CSF, and
// plenty of pure grey matter (+1). The midpoint of the pure tissues is 0;
// the probes lie at +0.25, grey matter's side of it. Every voxel counted
// by its share, the partial voxels pull CSF's mean up to about -0.15 and
// the probes become CSF; counted by their purity, the means stay near the
// pure tissues' and the probes grey matter.
TEST(RefineWithIntensities, PurityKeepsPartialVolumeOutOfTheCsfMean) {
    MixedCube cube(2468);
    for (int64_t i = 0; i < cube.plane; ++i) {
        const double u = cube.uniform();
        if (i % 7 == 0) {
            cube.image.data[i] = 0.25f;
            cube.grey(i) = cube.csf(i) = 0.0f;
            cube.probes.push_back(i);
        } else if (u < 0.3) {  // CSF and cortex, called CSF at 0.7
            cube.image.data[i] = 0.0f;
            cube.grey(i) = 0.0f;
            cube.csf(i) = 0.85f;
        } else if (u < 0.4) {  // pure CSF
            cube.image.data[i] = static_cast<float>(-1.0 + (u - 0.35));
            cube.csf(i) = 3.0f;
        } else {  // pure grey matter
            cube.image.data[i] = static_cast<float>(1.0 + 0.1 * (u - 0.7));
            cube.grey(i) = 3.0f;
        }
    }
    const std::string text = "classes=1,3 sigma_mm=8 weight=1 iterations=2 variance=pooled";
    EXPECT_LT(cube.grey_share_of_probes(text), 0.05);
    EXPECT_LT(cube.grey_share_of_probes(text + " purity=1"), 0.05);
    EXPECT_GT(cube.grey_share_of_probes(text + " purity=8"), 0.95);
}

// Slabs of three tissues, 12 voxels wide along x, under a bias field that
// doubles the intensity from one end of z to the other, so no global
// threshold separates them; around them background. The "network" prior is
// confident inside each slab and wrong within 2 voxels of every border,
// where it mildly prefers the neighbouring tissue, as networks that decide
// from context do.
struct Phantom {
    static constexpr int64_t n = 48;
    korv::Volume image;
    korv::ClassScores scores;
    std::vector<int> truth;  // per voxel: 0 background, else class 1..3

    explicit Phantom(bool biased = true) {
        image.nz = image.ny = image.nx = n;
        image.data.assign(n * n * n, 0.0f);
        scores.nc = 5;
        scores.nz = scores.ny = scores.nx = n;
        scores.data.assign(5 * n * n * n, 0.0f);
        truth.assign(n * n * n, 0);
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 0.03f);
        const float level[4] = {0.0f, 0.6f, 1.0f, 0.2f};  // grey, white, CSF as on a T1
        const int64_t plane = n * n * n;
        auto tissue = [](int64_t x) { return static_cast<int>((x / 12) % 3) + 1; };
        for (int64_t z = 0; z < n; ++z)
            for (int64_t y = 0; y < n; ++y)
                for (int64_t x = 0; x < n; ++x) {
                    const int64_t i = (z * n + y) * n + x;
                    const bool inside = y >= 4 && y < n - 4;
                    const int t = inside ? tissue(x) : 0;
                    truth[i] = t;
                    const float bias = biased ? 0.7f * std::pow(2.0f, static_cast<float>(z) / (n - 1)) : 1.0f;
                    image.data[i] = t ? level[t] * bias + noise(rng) : 0.0f;
                    scores.data[0 * plane + i] = inside ? -2.0f : 6.0f;      // background
                    scores.data[4 * plane + i] = -3.0f + 0.1f * static_cast<float>(y % 5);  // another class
                    if (!inside) continue;
                    int prefer = t;
                    for (int64_t d = -2; d <= 2; ++d)
                        if (x + d >= 0 && x + d < n && tissue(x + d) != t) prefer = tissue(x + d);
                    for (int c = 1; c <= 3; ++c)
                        scores.data[c * plane + i] = c != prefer ? 0.0f : prefer == t ? 1.5f : 0.5f;
                }
    }

    int label(const korv::ClassScores& s, int64_t i) const {
        const int64_t plane = n * n * n;
        int best = 0;
        for (int c = 1; c < s.nc; ++c)
            if (s.data[c * plane + i] > s.data[best * plane + i]) best = c;
        return best;
    }

    double brain_accuracy(const korv::ClassScores& s) const {
        int64_t right = 0, total = 0;
        for (int64_t i = 0; i < n * n * n; ++i)
            if (truth[i]) {
                ++total;
                right += label(s, i) == truth[i];
            }
        return static_cast<double>(right) / static_cast<double>(total);
    }
};

double log_sum_exp(const korv::ClassScores& s, int64_t i, std::initializer_list<int> classes) {
    const int64_t plane = s.nz * s.ny * s.nx;
    double top = -1e300;
    for (int c : classes) top = std::max(top, static_cast<double>(s.data[c * plane + i]));
    double sum = 0.0;
    for (int c : classes) sum += std::exp(s.data[c * plane + i] - top);
    return top + std::log(sum);
}

TEST(RefineWithIntensities, MendsTheBordersUnderABiasFieldAndKeepsEverythingElse) {
    const Phantom p;
    const double before = p.brain_accuracy(p.scores);
    EXPECT_LT(before, 0.8);  // 12 of the 48 columns are mislabelled by the prior
    korv::ClassScores refined = p.scores;
    korv::refine_with_intensities(p.image, refined, 1.0f, *korv::parse_intensity_refinement(kShipped));
    const double after = p.brain_accuracy(refined);
    EXPECT_GT(after, 0.95);
    // Means over the whole image cannot follow the bias field.
    korv::ClassScores global = p.scores;
    // (Beyond what a model may declare; the refinement itself takes any scale.)
    korv::IntensityRefinement global_means = *korv::parse_intensity_refinement(kShipped);
    global_means.sigma_mm = 1000.0f;
    korv::refine_with_intensities(p.image, global, 1.0f, global_means);
    EXPECT_LT(p.brain_accuracy(global), after - 0.05);
    const int64_t plane = Phantom::n * Phantom::n * Phantom::n;
    for (int64_t i = 0; i < plane; ++i) {
        // The other classes are untouched, the refined ones keep their total.
        ASSERT_EQ(refined.data[0 * plane + i], p.scores.data[0 * plane + i]);
        ASSERT_EQ(refined.data[4 * plane + i], p.scores.data[4 * plane + i]);
        ASSERT_NEAR(log_sum_exp(refined, i, {1, 2, 3}), log_sum_exp(p.scores, i, {1, 2, 3}), 1e-4);
        if (!p.truth[i]) {
            ASSERT_EQ(p.label(refined, i), 0);
        }
    }
}

TEST(RefineWithIntensities, TheWeightAndIterationsSetHowFarItGoesOnAnyGrid) {
    const Phantom p;
    // A weak likelihood leaves a confident prior standing.
    korv::ClassScores weak = p.scores;
    korv::IntensityRefinement faint = *korv::parse_intensity_refinement(kShipped);
    faint.weight = 0.001f;  // below what a model may declare
    korv::refine_with_intensities(p.image, weak, 1.0f, faint);
    EXPECT_NEAR(p.brain_accuracy(weak), p.brain_accuracy(p.scores), 1e-9);
    // More iterations, or a likelihood weighed more, converge further.
    for (const char* text : {"classes=1,2,3 sigma_mm=8 weight=0.6 iterations=5",
                             "classes=1,2,3 sigma_mm=8 weight=1 iterations=2"}) {
        korv::ClassScores s = p.scores;
        korv::refine_with_intensities(p.image, s, 1.0f, *korv::parse_intensity_refinement(text));
        EXPECT_GT(p.brain_accuracy(s), 0.99) << text;
    }
    // The same phantom read as 2 mm voxels: cells of two voxels.
    korv::ClassScores coarse = p.scores;
    korv::refine_with_intensities(p.image, coarse, 2.0f, *korv::parse_intensity_refinement(kShipped));
    EXPECT_GT(p.brain_accuracy(coarse), 0.95);
}

TEST(RefineWithIntensities, AnImageOfAnotherGridOrNoVoxelsIsLeftAlone) {
    const Phantom p;
    korv::ClassScores scores = p.scores;
    korv::Volume other;
    other.nz = other.ny = other.nx = 4;
    other.data.assign(64, 1.0f);
    korv::refine_with_intensities(other, scores, 1.0f, *korv::parse_intensity_refinement(kShipped));
    EXPECT_EQ(scores.data, p.scores.data);
    korv::ClassScores empty;
    empty.nc = 5;
    EXPECT_NO_THROW(korv::refine_with_intensities(korv::Volume(), empty, 1.0f,
                                                  *korv::parse_intensity_refinement(kShipped)));
}

// Scores that know the tissues: the field then comes from the image alone.
korv::ClassScores confident(const Phantom& p) {
    korv::ClassScores s = p.scores;
    const int64_t plane = Phantom::n * Phantom::n * Phantom::n;
    for (int64_t i = 0; i < plane; ++i)
        for (int c = 1; c <= 3; ++c) s.data[c * plane + i] = p.truth[i] == c ? 3.0f : -3.0f;
    return s;
}

// Mean original intensity of class c in the slices [z0, z1).
double class_mean(const korv::Volume& image, const korv::ZScore& z, const Phantom& p, int c, int64_t z0,
                  int64_t z1) {
    const int64_t n = Phantom::n;
    double sum = 0.0;
    int64_t count = 0;
    for (int64_t i = z0 * n * n; i < z1 * n * n; ++i)
        if (p.truth[i] == c) {
            sum += image.data[i] * z.std_dev + z.mean;
            ++count;
        }
    return sum / static_cast<double>(count);
}

TEST(CorrectBiasField, DividesOutASmoothFieldAndLeavesAFlatImageAlone) {
    // A field scale to the phantom's size (48 mm), as 20 mm is to a brain's
    // (below what a model may declare for a head).
    korv::IntensityRefinement r = *korv::parse_intensity_refinement(std::string(kShipped) + " bias_mm=20 passes=2");
    r.bias_mm = 8.0f;
    for (const bool biased : {true, false}) {
        SCOPED_TRACE(biased ? "doubling along z" : "no field");
        const Phantom p(biased);
        korv::Volume image = p.image;
        const korv::ZScore z = korv::zscore_inplace(image);
        const korv::Volume before = image;
        const auto field = korv::correct_bias_field(image, confident(p), 1.0f, r, z);
        ASSERT_TRUE(field);
        const auto [lo, hi] = *field;
        if (biased) {
            EXPECT_GT(hi / lo, 1.6);  // the field doubles; its edges are smoothed
        } else {
            EXPECT_GT(lo, 0.97);
            EXPECT_LT(hi, 1.03);
        }
        for (int c = 1; c <= 3; ++c) {
            // White matter was 0.7 at the bottom and 1.4 at the top.
            const double bottom = class_mean(image, z, p, c, 8, 16), top = class_mean(image, z, p, c, 32, 40);
            EXPECT_NEAR(top / bottom, 1.0, 0.05) << "class " << c;
        }
        for (int64_t i = 0; i < Phantom::n * Phantom::n * Phantom::n; ++i) {
            // Zero stays zero, and the z-score is the one given.
            if (!p.truth[i]) {
                ASSERT_NEAR(image.data[i], before.data[i], 1e-5);
            }
        }
    }
}

// The sums of the field and of the refinement run in fixed chunks added in
// order: a team of any size gives the corrected image and the refined
// scores of one thread, bit for bit.
TEST(CorrectBiasField, TheSameToTheBitOnEveryTeam) {
    const korv::IntensityRefinement r =
        *korv::parse_intensity_refinement(std::string(kShipped) + " bias_mm=20 passes=2");
    const Phantom p;
    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        std::pair<korv::Volume, korv::ClassScores> out{p.image, p.scores};
        const korv::ZScore z = korv::zscore_inplace(out.first);
        EXPECT_TRUE(korv::correct_bias_field(out.first, p.scores, 1.0f, r, z));
        korv::refine_with_intensities(out.first, out.second, 1.0f, r);
        return out;
    };
    const int saved = omp_get_max_threads();
    const auto one = run(1);
    for (int threads : {2, 3, 7}) {
        SCOPED_TRACE(threads);
        const auto many = run(threads);
        EXPECT_EQ(std::memcmp(many.first.data.data(), one.first.data.data(), one.first.data.size() * sizeof(float)),
                  0);
        EXPECT_EQ(std::memcmp(many.second.data.data(), one.second.data.data(),
                              one.second.data.size() * sizeof(float)),
                  0);
    }
    omp_set_num_threads(saved);
}

TEST(CorrectBiasField, NoPositiveClassMeanOrAnotherGridLeavesTheImage) {
    const auto r = *korv::parse_intensity_refinement(std::string(kShipped) + " bias_mm=20 passes=2");
    const Phantom p;
    korv::Volume image = p.image;
    for (float& v : image.data) v = -v;  // every class mean below zero
    const korv::Volume before = image;
    EXPECT_FALSE(korv::correct_bias_field(image, confident(p), 1.0f, r, korv::ZScore{}));
    EXPECT_EQ(image.data, before.data);
    korv::Volume other;
    other.nz = other.ny = other.nx = 4;
    other.data.assign(64, 1.0f);
    EXPECT_FALSE(korv::correct_bias_field(other, confident(p), 1.0f, r, korv::ZScore{}));
    EXPECT_EQ(other.data, std::vector<float>(64, 1.0f));
}

}  // namespace
