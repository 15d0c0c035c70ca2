// Resampling grids and kernels, cropping and z-scoring of canonical volumes.
#include "core/image/preprocess.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace korv {
namespace {

Volume make_volume(int64_t nz, int64_t ny, int64_t nx, std::vector<float> data = {}) {
    Volume v;
    v.nz = nz;
    v.ny = ny;
    v.nx = nx;
    v.data = data.empty() ? std::vector<float>(nz * ny * nx, 0.0f) : std::move(data);
    return v;
}

Volume random_volume(int64_t nz, int64_t ny, int64_t nx, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    Volume v = make_volume(nz, ny, nx);
    for (float& x : v.data) x = u(rng);
    return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// A volume of extent n along one axis (0 z, 1 y, 2 x) and 1 along the others.
Volume line(int axis, const std::vector<float>& values) {
    const int64_t n = int64_t(values.size());
    return make_volume(axis == 0 ? n : 1, axis == 1 ? n : 1, axis == 2 ? n : 1, values);
}

TEST(ComputeNewShape, RoundsHalfAwayFromZero) {
    struct Case {
        Extents shape;
        std::array<float, 3> spacing, target;
        Extents want;
    };
    const Case cases[] = {
        // 1 mm to 1.5 mm: 120.67 -> 121, 144.67 -> 145
        {{181, 217, 181}, {1, 1, 1}, {1.5f, 1.5f, 1.5f}, {121, 145, 121}},
        // 1 mm to 0.75 mm: 241.33 -> 241, 289.33 -> 289
        {{181, 217, 181}, {1, 1, 1}, {0.75f, 0.75f, 0.75f}, {241, 289, 241}},
        // exact halves 2.5, 1.5, 3.5 round up
        {{5, 3, 7}, {1, 1, 0.5f}, {2, 2, 1}, {3, 2, 4}},
        // no lower bound: 1/3 -> 0; a zero extent stays 0
        {{1, 0, 4}, {1, 1, 2}, {3, 1, 1}, {0, 0, 8}},
        // per-axis spacing
        {{10, 10, 10}, {2, 0.5f, 1}, {1, 1, 1}, {20, 5, 10}},
    };
    for (const Case& c : cases) EXPECT_EQ(compute_new_shape(c.shape, c.spacing, c.target), c.want);
}

TEST(CubicCoeffs, EdgeAlignedMappingWithClampedTaps) {
    // 2 -> 4: coordinates -0.25, 0.25, 0.75, 1.25
    const CubicCoeffs c = make_cubic_coeffs(4, 2);
    EXPECT_EQ(c.i0, (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(c.i1, (std::vector<int64_t>{0, 0, 0, 1}));
    EXPECT_EQ(c.i2, (std::vector<int64_t>{0, 1, 1, 1}));
    EXPECT_EQ(c.i3, (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(c.t, (std::vector<float>{0.75f, 0.25f, 0.75f, 0.25f}));
    // 4 -> 2: coordinates 0.5 and 2.5
    const CubicCoeffs d = make_cubic_coeffs(2, 4);
    EXPECT_EQ(d.i0, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(d.i1, (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(d.i2, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(d.i3, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(d.t, (std::vector<float>{0.5f, 0.5f}));
    // same extents: tap 1 on the voxel itself, t = 0
    const CubicCoeffs s = make_cubic_coeffs(5, 5);
    EXPECT_EQ(s.i1, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(s.t, std::vector<float>(5, 0.0f));
    // an empty table for no outputs
    EXPECT_TRUE(make_cubic_coeffs(0, 5).t.empty());
}

TEST(Resample, SameExtentsReproduceInput) {
    const Volume v = random_volume(5, 7, 9, 1);
    EXPECT_TRUE(same_bits(resample_trilinear(v, 5, 7, 9).data, v.data));
    EXPECT_TRUE(same_bits(resample_cubic(v, 5, 7, 9).data, v.data));
}

// The worked trilinear cases, along each of the three axes.
TEST(ResampleTrilinear, TwoToFourAndFourToTwo) {
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        const int64_t up[3] = {axis == 0 ? 4 : 1, axis == 1 ? 4 : 1, axis == 2 ? 4 : 1};
        const Volume a = resample_trilinear(line(axis, {4, 8}), up[0], up[1], up[2]);
        // a, 0.75a + 0.25b, 0.25a + 0.75b, b
        EXPECT_EQ(a.data, (std::vector<float>{4, 5, 7, 8}));
        const int64_t down[3] = {axis == 0 ? 2 : 1, axis == 1 ? 2 : 1, axis == 2 ? 2 : 1};
        const Volume b = resample_trilinear(line(axis, {1, 3, 10, 20}), down[0], down[1], down[2]);
        // averages of neighbouring pairs
        EXPECT_EQ(b.data, (std::vector<float>{2, 15}));
    }
}

// Single-voxel input axes give copies along the axis. Integer values and
// dyadic fractions keep the trilinear blend exact.
TEST(Resample, SingleVoxelAxisCopies) {
    const Volume v = make_volume(1, 2, 1, {3, 11});
    for (int64_t n_out : {1, 4, 8}) {
        const Volume t = resample_trilinear(v, n_out, 2, n_out);
        for (int64_t z = 0; z < n_out; ++z)
            for (int64_t x = 0; x < n_out; ++x) {
                EXPECT_EQ(t.data[(z * 2 + 0) * n_out + x], 3.0f);
                EXPECT_EQ(t.data[(z * 2 + 1) * n_out + x], 11.0f);
            }
    }
    for (int64_t n_out : {1, 5, 7}) {
        const Volume c = resample_cubic(v, n_out, 2, n_out);
        for (int64_t z = 0; z < n_out; ++z)
            for (int64_t x = 0; x < n_out; ++x) {
                EXPECT_EQ(c.data[(z * 2 + 0) * n_out + x], 3.0f);
                EXPECT_EQ(c.data[(z * 2 + 1) * n_out + x], 11.0f);
            }
    }
}

// Catmull-Rom is not range-preserving: a step edge rings on both sides.
TEST(ResampleCubic, StepEdgeOvershoots) {
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        const int64_t n[3] = {axis == 0 ? 13 : 1, axis == 1 ? 13 : 1, axis == 2 ? 13 : 1};
        const Volume c = resample_cubic(line(axis, {0, 0, 0, 0, 1, 1, 1, 1}), n[0], n[1], n[2]);
        const auto mm = std::minmax_element(c.data.begin(), c.data.end());
        EXPECT_LT(*mm.first, 0.0f);
        EXPECT_GT(*mm.second, 1.0f);
        EXPECT_EQ(c.data.front(), 0.0f);
        EXPECT_EQ(c.data.back(), 1.0f);
    }
}

// Exact properties of cubic convolution with a = -0.5, independent of the
// code's tap tables: it reproduces polynomials up to degree two, so a
// quadratic field comes back as the field at the mapped coordinates
// x_in = (o + 0.5) * n_in / n_out - 0.5, wherever all four taps lie inside
// the input (the border clamps). A kernel with other weights, a shifted
// grid or swapped axes fails this.
TEST(ResampleCubic, ReproducesQuadraticsInTheInterior) {
    const int64_t in[3] = {9, 11, 13}, out[3] = {14, 17, 20};
    auto field = [](double z, double y, double x) { return 0.5 * z * z - 2.0 * y + 3.0 * x + 0.25 * x * y + 7.0; };
    Volume v = make_volume(in[0], in[1], in[2]);
    for (int64_t z = 0; z < in[0]; ++z)
        for (int64_t y = 0; y < in[1]; ++y)
            for (int64_t x = 0; x < in[2]; ++x)
                v.data[(z * in[1] + y) * in[2] + x] = static_cast<float>(field(z, y, x));
    const Volume c = resample_cubic(v, out[0], out[1], out[2]);
    auto mapped = [&](int a, int64_t o) { return (o + 0.5) * double(in[a]) / double(out[a]) - 0.5; };
    auto interior = [&](int a, double x) { return std::floor(x) - 1 >= 0 && std::floor(x) + 2 <= in[a] - 1; };
    int64_t checked = 0;
    for (int64_t z = 0; z < out[0]; ++z) {
        for (int64_t y = 0; y < out[1]; ++y) {
            for (int64_t x = 0; x < out[2]; ++x) {
                const double zi = mapped(0, z), yi = mapped(1, y), xi = mapped(2, x);
                if (!interior(0, zi) || !interior(1, yi) || !interior(2, xi)) continue;
                const double want = field(zi, yi, xi);
                ASSERT_NEAR(c.data[(z * out[1] + y) * out[2] + x], want, 2e-4 * (1.0 + std::fabs(want)))
                    << z << "," << y << "," << x;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 1000);
}

// Straightforward one-voxel-at-a-time cubic resampling in the documented
// order (x, then y, then z), to hold the vectorised passes to bit equality.
Volume naive_cubic(const Volume& v, int64_t nz, int64_t ny, int64_t nx) {
    auto kernel = [](float p0, float p1, float p2, float p3, float t) {
        const float t2 = t * t, t3 = t2 * t;
        return 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t2 +
                       (-p0 + 3.0f * p1 - 3.0f * p2 + p3) * t3);
    };
    auto pass = [&](const std::vector<float>& in, int64_t d[3], int axis, int64_t n_out) {
        const CubicCoeffs c = make_cubic_coeffs(n_out, d[axis]);
        int64_t e[3] = {d[0], d[1], d[2]};
        e[axis] = n_out;
        std::vector<float> out(e[0] * e[1] * e[2]);
        for (int64_t z = 0; z < e[0]; ++z)
            for (int64_t y = 0; y < e[1]; ++y)
                for (int64_t x = 0; x < e[2]; ++x) {
                    int64_t p[3] = {z, y, x};
                    const int64_t o = p[axis];
                    const int64_t taps[4] = {c.i0[o], c.i1[o], c.i2[o], c.i3[o]};
                    float f[4];
                    for (int k = 0; k < 4; ++k) {
                        p[axis] = taps[k];
                        f[k] = in[(p[0] * d[1] + p[1]) * d[2] + p[2]];
                    }
                    out[(z * e[1] + y) * e[2] + x] = kernel(f[0], f[1], f[2], f[3], c.t[o]);
                }
        d[axis] = n_out;
        return out;
    };
    int64_t d[3] = {v.nz, v.ny, v.nx};
    std::vector<float> a = pass(v.data, d, 2, nx);
    a = pass(a, d, 1, ny);
    return make_volume(nz, ny, nx, pass(a, d, 0, nz));
}

// Trilinear resampling one voxel at a time with the documented blend order.
Volume naive_trilinear(const Volume& v, int64_t nz, int64_t ny, int64_t nx) {
    struct Tap {
        int64_t i0, i1;
        float t;
    };
    auto taps = [](int64_t o, int64_t n_out, int64_t n_in) {
        const double x = (o + 0.5) * (double(n_in) / double(n_out)) - 0.5;
        const int64_t m = int64_t(std::floor(x));
        auto clamp = [&](int64_t i) { return std::min(std::max(i, int64_t(0)), n_in - 1); };
        return Tap{clamp(m), clamp(m + 1), float(x - std::floor(x))};
    };
    Volume out = make_volume(nz, ny, nx);
    auto at = [&](int64_t z, int64_t y, int64_t x) { return v.data[(z * v.ny + y) * v.nx + x]; };
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x) {
                const Tap a = taps(z, nz, v.nz), b = taps(y, ny, v.ny), c = taps(x, nx, v.nx);
                const float c00 = at(a.i0, b.i0, c.i0) * (1 - c.t) + at(a.i0, b.i0, c.i1) * c.t;
                const float c01 = at(a.i0, b.i1, c.i0) * (1 - c.t) + at(a.i0, b.i1, c.i1) * c.t;
                const float c10 = at(a.i1, b.i0, c.i0) * (1 - c.t) + at(a.i1, b.i0, c.i1) * c.t;
                const float c11 = at(a.i1, b.i1, c.i0) * (1 - c.t) + at(a.i1, b.i1, c.i1) * c.t;
                out.data[(z * ny + y) * nx + x] =
                    (c00 * (1 - b.t) + c01 * b.t) * (1 - a.t) + (c10 * (1 - b.t) + c11 * b.t) * a.t;
            }
    return out;
}

// Extents chosen so that every pass crosses the one-thread threshold
// (66*70, 66*64, 80*64 and 75*80 rows all exceed 4096): results equal the
// one-voxel-at-a-time references bit for bit and do not depend on the team
// size, including an uneven split over 3 threads. Output x extents 64 and 17
// cover whole groups of four and a remainder.
TEST(Resample, IndependentOfThreadCount) {
    const Volume v = random_volume(66, 70, 24, 3);
    const int saved = omp_get_max_threads();
    struct Shape {
        int64_t nz, ny, nx;
    };
    for (const Shape s : {Shape{75, 80, 64}, Shape{61, 70, 17}}) {
        SCOPED_TRACE(testing::Message() << s.nz << "x" << s.ny << "x" << s.nx);
        omp_set_num_threads(1);
        const Volume c1 = resample_cubic(v, s.nz, s.ny, s.nx);
        const Volume t1 = resample_trilinear(v, s.nz, s.ny, s.nx);
        EXPECT_TRUE(same_bits(c1.data, naive_cubic(v, s.nz, s.ny, s.nx).data));
        EXPECT_TRUE(same_bits(t1.data, naive_trilinear(v, s.nz, s.ny, s.nx).data));
        for (int threads : {2, 3}) {
            omp_set_num_threads(threads);
            EXPECT_TRUE(same_bits(resample_cubic(v, s.nz, s.ny, s.nx).data, c1.data)) << threads;
            EXPECT_TRUE(same_bits(resample_trilinear(v, s.nz, s.ny, s.nx).data, t1.data))
                << threads;
        }
    }
    omp_set_num_threads(saved);
}

TEST(Resample, EmptyExtents) {
    const Volume v = random_volume(3, 4, 5, 4);
    for (auto f : {&resample_trilinear, &resample_cubic}) {
        // a requested extent of 0 gives an empty volume with that extent
        const Volume r = f(v, 6, 0, 2);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(r.nz, 6);
        EXPECT_EQ(r.ny, 0);
        EXPECT_EQ(r.nx, 2);
        // an input without voxels gives zeros instead of reading past it
        const Volume z = f(make_volume(0, 4, 5), 2, 3, 4);
        EXPECT_EQ(z.data, std::vector<float>(24, 0.0f));
    }
}

TEST(CropToNonzero, TableOfVolumes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, float>> set;  // voxel index, value on zeros
        int64_t box[6];                              // z_lo z_hi y_lo y_hi x_lo x_hi
    };
    // grid 3 x 4 x 5, index (z*4 + y)*5 + x
    const Case cases[] = {
        {"all zero: full box", {}, {0, 3, 0, 4, 0, 5}},
        {"single voxel (1,2,3)", {{(1 * 4 + 2) * 5 + 3, 7.0f}}, {1, 2, 2, 3, 3, 4}},
        {"opposite corners", {{0, 1.0f}, {59, -1.0f}}, {0, 3, 0, 4, 0, 5}},
        {"NaN is non-zero", {{(2 * 4 + 1) * 5 + 0, nan}}, {2, 3, 1, 2, 0, 1}},
        {"-0.0 is zero", {{0, -0.0f}, {(1 * 4 + 1) * 5 + 1, 2.0f}}, {1, 2, 1, 2, 1, 2}},
        {"box from three voxels",
         {{(0 * 4 + 3) * 5 + 2, 1.0f}, {(1 * 4 + 1) * 5 + 4, 2.0f}, {(1 * 4 + 2) * 5 + 1, 3.0f}},
         {0, 2, 1, 4, 1, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v = make_volume(3, 4, 5);
        for (auto [i, value] : c.set) v.data[i] = value;
        const CropResult r = crop_to_nonzero(v);
        const int64_t got[6] = {r.z_lo, r.z_hi, r.y_lo, r.y_hi, r.x_lo, r.x_hi};
        EXPECT_TRUE(std::equal(got, got + 6, c.box));
        ASSERT_EQ(r.vol.nz, r.z_hi - r.z_lo);
        ASSERT_EQ(r.vol.ny, r.y_hi - r.y_lo);
        ASSERT_EQ(r.vol.nx, r.x_hi - r.x_lo);
        ASSERT_EQ(int64_t(r.vol.data.size()), r.vol.nz * r.vol.ny * r.vol.nx);
        // every cropped voxel is the input voxel at the box offset, zeros kept
        for (int64_t z = 0; z < r.vol.nz; ++z)
            for (int64_t y = 0; y < r.vol.ny; ++y)
                for (int64_t x = 0; x < r.vol.nx; ++x) {
                    const float a = r.vol.data[(z * r.vol.ny + y) * r.vol.nx + x];
                    const float b = v.data[((r.z_lo + z) * 4 + r.y_lo + y) * 5 + r.x_lo + x];
                    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
                }
    }
}

TEST(CropToNonzero, NoVoxels) {
    const CropResult r = crop_to_nonzero(make_volume(0, 3, 4));
    EXPECT_EQ(r.z_hi, 0);
    EXPECT_EQ(r.y_hi, 3);
    EXPECT_EQ(r.x_hi, 4);
    EXPECT_EQ(r.vol.ny, 3);
    EXPECT_TRUE(r.vol.data.empty());
}

TEST(ZscoreInplace, TableOfVolumes) {
    struct Case {
        const char* what;
        std::vector<float> in, want;
    };
    const Case cases[] = {
        // mean 1, std 1; zeros take part in the statistics
        {"{0, 2}", {0, 2}, {-1, 1}},
        // variance 0: std falls to 1e-8 and the mean rounds back to the constant
        {"constant 5", {5, 5, 5}, {0, 0, 0}},
        {"constant 0.1", {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, std::vector<float>(7, 0.0f)},
        // mean 2.5, population variance 1.25
        {"1..4",
         {1, 2, 3, 4},
         {float(-1.5 / std::sqrt(1.25)), float(-0.5 / std::sqrt(1.25)),
          float(0.5 / std::sqrt(1.25)), float(1.5 / std::sqrt(1.25))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v = make_volume(1, 1, int64_t(c.in.size()), c.in);
        zscore_inplace(v);
        ASSERT_EQ(v.data.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(v.data[i], c.want[i]);
    }
    // a volume with no voxels is left alone
    Volume empty = make_volume(2, 0, 3);
    zscore_inplace(empty);
    EXPECT_TRUE(empty.data.empty());
    EXPECT_EQ(empty.nz, 2);
}

}  // namespace
}  // namespace korv
