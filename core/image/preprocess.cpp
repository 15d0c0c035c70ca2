// Resampling, cropping and z-score normalisation of canonical volumes.
#include "core/image/preprocess.h"

#include "core/base/fresh_pages.h"
#include "core/base/huge_pages.h"
#include "core/base/static_split.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace korv {

namespace {

// Parallel regions run on one thread while their work is at most this many
// rows: below it the team start-up costs more than it saves.
constexpr int64_t kSerialRows = 4096;

// Runs body(begin, end) on every thread of one OpenMP team (a team of one when
// n <= kSerialRows), each on its own static block of [0, n).
template <class Body>
void parallel_rows(int64_t n, int64_t rows_of_work, const Body& body) {
#pragma omp parallel if (rows_of_work > kSerialRows)
    {
        const Block b = static_block(n, omp_get_num_threads(), omp_get_thread_num());
        if (b.begin < b.end) body(b.begin, b.end);
    }
}


// Zero-filled voxels for an output volume. The storage is reserved and
// advised before the fill touches it, and its pages are brought in by the
// whole team when the loop that writes the volume runs in parallel too:
// otherwise the kernel's page clearing inside the one-thread fill would be
// the largest serial part of a resampling call.
void allocate_zeroed(Volume& v, int64_t rows_of_work) {
    const size_t n = static_cast<size_t>(v.nz * v.ny * v.nx);
    v.data.reserve(n);
    advise_huge_pages(v.data.data(), n * sizeof(float));
    if (rows_of_work > kSerialRows) populate_fresh_pages(v.data.data(), n * sizeof(float));
    v.data.assign(n, 0.0f);
}

// Uninitialised scratch of n floats, filled completely by one pass.
std::unique_ptr<float[]> allocate_scratch(int64_t n) {
    std::unique_ptr<float[]> p(new float[static_cast<size_t>(n)]);
    advise_huge_pages(p.get(), static_cast<size_t>(n) * sizeof(float));
    return p;
}

int64_t clamp_index(int64_t i, int64_t n_in) {
    if (i > n_in - 1) i = n_in - 1;
    if (i < 0) i = 0;
    return i;
}

// Edge-aligned mapping of output index o onto the input axis: x = (o + 0.5) *
// scale - 0.5, m = floor(x), t = x - m. Example: 2 inputs, 4 outputs (scale
// 0.5) put the outputs at -0.25, 0.25, 0.75, 1.25, i.e. m = -1, 0, 0, 1 with
// t = 0.75, 0.25, 0.75, 0.25.
void map_output(int64_t o, double scale, int64_t& m, float& t) {
    const double x = (static_cast<double>(o) + 0.5) * scale - 0.5;
    const double f = std::floor(x);
    m = static_cast<int64_t>(f);
    t = static_cast<float>(x - f);
}

}  // namespace

AxisCoords edge_aligned_coords(int64_t n_out, int64_t n_in) {
    AxisCoords coords(static_cast<size_t>(std::max<int64_t>(n_out, 0)));
    const double scale = static_cast<double>(n_in) / static_cast<double>(n_out);
    for (int64_t o = 0; o < n_out; ++o) coords[o] = (static_cast<double>(o) + 0.5) * scale - 0.5;
    return coords;
}

namespace {

// Two-tap table of the trilinear interpolator; w0 = 1 - t, kept beside t so
// the inner loop does no per-voxel weight arithmetic beyond the blend.
struct LinearTaps {
    std::vector<int64_t> i0, i1;
    std::vector<float> w0, t;
};

// Taps at input coordinates x: m = floor(x), t = x - m, both taps clamped
// to the input (the border voxel repeats outside it).
LinearTaps make_linear_taps(const AxisCoords& coords, int64_t n_in) {
    const int64_t n_out = static_cast<int64_t>(coords.size());
    LinearTaps c;
    c.i0.resize(n_out);
    c.i1.resize(n_out);
    c.w0.resize(n_out);
    c.t.resize(n_out);
    for (int64_t o = 0; o < n_out; ++o) {
        const double f = std::floor(coords[o]);
        const int64_t m = static_cast<int64_t>(f);
        const float t = static_cast<float>(coords[o] - f);
        c.i0[o] = clamp_index(m, n_in);
        c.i1[o] = clamp_index(m + 1, n_in);
        c.t[o] = t;
        c.w0[o] = 1.0f - t;
    }
    return c;
}

// Catmull-Rom (cubic convolution, a = -0.5) through p0..p3 at fraction t
// between p1 and p2. Evaluated left to right exactly as written; the result
// is not clamped to the taps' range.
inline float catmull_rom(float p0, float p1, float p2, float p3, float t) {
    const float t2 = t * t;
    const float t3 = t2 * t;
    return 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t2 +
                   (-p0 + 3.0f * p1 - 3.0f * p2 + p3) * t3);
}

// One cubic pass along a strided axis: out[x] from four whole input rows at
// one fraction t. Rows are contiguous and the per-element arithmetic does not
// depend on x, so the loop vectorises without changing any result.
void cubic_rows(const float* __restrict r0, const float* __restrict r1,
                const float* __restrict r2, const float* __restrict r3, float t,
                float* __restrict out, int64_t n) {
    for (int64_t x = 0; x < n; ++x) out[x] = catmull_rom(r0[x], r1[x], r2[x], r3[x], t);
}

// Four single-precision lanes; arithmetic on them is lane-wise IEEE binary32,
// the same operations as on scalars (scalars in mixed expressions are
// broadcast).
typedef float V4 __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, V4 v) {
    std::memcpy(p, &v, sizeof v);
}

bool has_voxels(const Volume& v) {
    return v.nz > 0 && v.ny > 0 && v.nx > 0;
}

}  // namespace

Extents compute_new_shape(const Extents& shape, const std::array<float, 3>& spacing,
                          const std::array<float, 3>& target) {
    Extents out{};
    for (int a = 0; a < 3; ++a) {
        const double ratio = static_cast<double>(spacing[a]) / static_cast<double>(target[a]);
        out[a] = std::llround(ratio * static_cast<double>(shape[a]));
    }
    return out;
}

CubicCoeffs make_cubic_coeffs(int64_t n_out, int64_t n_in) {
    CubicCoeffs c;
    if (n_out <= 0) return c;
    c.i0.resize(n_out);
    c.i1.resize(n_out);
    c.i2.resize(n_out);
    c.i3.resize(n_out);
    c.t.resize(n_out);
    const double scale = static_cast<double>(n_in) / static_cast<double>(n_out);
    for (int64_t o = 0; o < n_out; ++o) {
        int64_t m;
        float t;
        map_output(o, scale, m, t);
        c.i0[o] = clamp_index(m - 1, n_in);
        c.i1[o] = clamp_index(m, n_in);
        c.i2[o] = clamp_index(m + 1, n_in);
        c.i3[o] = clamp_index(m + 2, n_in);
        c.t[o] = t;
    }
    return c;
}

namespace {

// The zero-filled output of a resampling call; false when there is nothing
// to interpolate: a non-positive requested extent, or an input without
// voxels (the output then stays zero rather than reading outside the input).
bool start_output(const Volume& vol, int64_t nz, int64_t ny, int64_t nx, int64_t rows_of_work, Volume& out) {
    out.nz = nz;
    out.ny = ny;
    out.nx = nx;
    if (nz <= 0 || ny <= 0 || nx <= 0) return false;
    allocate_zeroed(out, rows_of_work);
    return has_voxels(vol);
}

}  // namespace

Volume resample_trilinear(const Volume& vol, int64_t nz, int64_t ny, int64_t nx) {
    if (nz <= 0 || ny <= 0 || nx <= 0) {
        Volume out;
        out.nz = nz;
        out.ny = ny;
        out.nx = nx;
        return out;
    }
    return resample_trilinear_at(vol, edge_aligned_coords(nz, vol.nz), edge_aligned_coords(ny, vol.ny),
                                 edge_aligned_coords(nx, vol.nx));
}

Volume resample_trilinear_at(const Volume& vol, const AxisCoords& z_at, const AxisCoords& y_at,
                             const AxisCoords& x_at) {
    const int64_t nz = static_cast<int64_t>(z_at.size()), ny = static_cast<int64_t>(y_at.size()),
                  nx = static_cast<int64_t>(x_at.size());
    Volume out;
    if (!start_output(vol, nz, ny, nx, nz * ny, out)) return out;
    resample_trilinear_into(vol, z_at, y_at, x_at, out.data.data());
    return out;
}

void resample_trilinear_into(const Volume& vol, const AxisCoords& z_at, const AxisCoords& y_at,
                             const AxisCoords& x_at, float* dst) {
    const int64_t nz = static_cast<int64_t>(z_at.size()), ny = static_cast<int64_t>(y_at.size()),
                  nx = static_cast<int64_t>(x_at.size());
    if (nz <= 0 || ny <= 0 || nx <= 0) return;
    if (!has_voxels(vol)) {
        parallel_rows(nz, nz * ny, [&](int64_t z_begin, int64_t z_end) {
            std::fill(dst + z_begin * ny * nx, dst + z_end * ny * nx, 0.0f);
        });
        return;
    }

    const LinearTaps cz = make_linear_taps(z_at, vol.nz);
    const LinearTaps cy = make_linear_taps(y_at, vol.ny);
    const LinearTaps cx = make_linear_taps(x_at, vol.nx);
    const int64_t in_ny = vol.ny, in_nx = vol.nx;
    const float* in = vol.data.data();

    // Per output voxel: four x blends c_ab of rows (z tap a, y tap b), then
    // (c00*(1-ty) + c01*ty)*(1-tz) + (c10*(1-ty) + c11*ty)*tz. Each output
    // voxel is written once, by the thread owning its z.
    parallel_rows(nz, nz * ny, [&](int64_t z_begin, int64_t z_end) {
        const int64_t* __restrict xi0 = cx.i0.data();
        const int64_t* __restrict xi1 = cx.i1.data();
        const float* __restrict xw0 = cx.w0.data();
        const float* __restrict xt = cx.t.data();
        for (int64_t z = z_begin; z < z_end; ++z) {
            const float tz = cz.t[z], wz = cz.w0[z];
            const float* plane0 = in + cz.i0[z] * in_ny * in_nx;
            const float* plane1 = in + cz.i1[z] * in_ny * in_nx;
            for (int64_t y = 0; y < ny; ++y) {
                const float ty = cy.t[y], wy = cy.w0[y];
                const float* __restrict r00 = plane0 + cy.i0[y] * in_nx;
                const float* __restrict r01 = plane0 + cy.i1[y] * in_nx;
                const float* __restrict r10 = plane1 + cy.i0[y] * in_nx;
                const float* __restrict r11 = plane1 + cy.i1[y] * in_nx;
                float* __restrict o = dst + (z * ny + y) * nx;
                // Four outputs per step: the eight taps of each are gathered
                // into lanes, then every lane runs the scalar tail's exact
                // sequence of single-precision products and sums.
                int64_t x = 0;
                for (; x + 4 <= nx; x += 4) {
                    const int64_t* a = xi0 + x;
                    const int64_t* b = xi1 + x;
                    const V4 w0 = load4(xw0 + x), t = load4(xt + x);
                    const V4 c00 = V4{r00[a[0]], r00[a[1]], r00[a[2]], r00[a[3]]} * w0 +
                                   V4{r00[b[0]], r00[b[1]], r00[b[2]], r00[b[3]]} * t;
                    const V4 c01 = V4{r01[a[0]], r01[a[1]], r01[a[2]], r01[a[3]]} * w0 +
                                   V4{r01[b[0]], r01[b[1]], r01[b[2]], r01[b[3]]} * t;
                    const V4 c10 = V4{r10[a[0]], r10[a[1]], r10[a[2]], r10[a[3]]} * w0 +
                                   V4{r10[b[0]], r10[b[1]], r10[b[2]], r10[b[3]]} * t;
                    const V4 c11 = V4{r11[a[0]], r11[a[1]], r11[a[2]], r11[a[3]]} * w0 +
                                   V4{r11[b[0]], r11[b[1]], r11[b[2]], r11[b[3]]} * t;
                    store4(o + x, (c00 * wy + c01 * ty) * wz + (c10 * wy + c11 * ty) * tz);
                }
                for (; x < nx; ++x) {
                    const int64_t x0 = xi0[x], x1 = xi1[x];
                    const float w0 = xw0[x], t = xt[x];
                    const float c00 = r00[x0] * w0 + r00[x1] * t;
                    const float c01 = r01[x0] * w0 + r01[x1] * t;
                    const float c10 = r10[x0] * w0 + r10[x1] * t;
                    const float c11 = r11[x0] * w0 + r11[x1] * t;
                    o[x] = (c00 * wy + c01 * ty) * wz + (c10 * wy + c11 * ty) * tz;
                }
            }
        }
    });
}

Volume resample_cubic(const Volume& vol, int64_t nz, int64_t ny, int64_t nx) {
    Volume out;
    if (!start_output(vol, nz, ny, nx, ny * nx, out)) return out;

    const CubicCoeffs cz = make_cubic_coeffs(nz, vol.nz);
    const CubicCoeffs cy = make_cubic_coeffs(ny, vol.ny);
    const CubicCoeffs cx = make_cubic_coeffs(nx, vol.nx);
    const int64_t in_nz = vol.nz, in_ny = vol.ny, in_nx = vol.nx;

    // The temporaries are fully overwritten by their pass, so they are left
    // uninitialised.
    // Pass 1 along x: (in_nz, in_ny, in_nx) -> (in_nz, in_ny, nx). The taps
    // are gathered through the x table; each output row is one input row.
    std::unique_ptr<float[]> along_x = allocate_scratch(in_nz * in_ny * nx);
    {
        const float* in = vol.data.data();
        float* dst = along_x.get();
        parallel_rows(in_nz, in_nz * in_ny, [&](int64_t z_begin, int64_t z_end) {
            const int64_t* __restrict i0 = cx.i0.data();
            const int64_t* __restrict i1 = cx.i1.data();
            const int64_t* __restrict i2 = cx.i2.data();
            const int64_t* __restrict i3 = cx.i3.data();
            const float* __restrict tx = cx.t.data();
            for (int64_t z = z_begin; z < z_end; ++z) {
                for (int64_t y = 0; y < in_ny; ++y) {
                    const float* __restrict row = in + (z * in_ny + y) * in_nx;
                    float* __restrict o = dst + (z * in_ny + y) * nx;
                    for (int64_t x = 0; x < nx; ++x) {
                        o[x] = catmull_rom(row[i0[x]], row[i1[x]], row[i2[x]], row[i3[x]], tx[x]);
                    }
                }
            }
        });
    }

    // Pass 2 along y: (in_nz, in_ny, nx) -> (in_nz, ny, nx), whole rows of x.
    std::unique_ptr<float[]> along_y = allocate_scratch(in_nz * ny * nx);
    {
        const float* src = along_x.get();
        float* dst = along_y.get();
        parallel_rows(in_nz, in_nz * nx, [&](int64_t z_begin, int64_t z_end) {
            for (int64_t z = z_begin; z < z_end; ++z) {
                const float* plane = src + z * in_ny * nx;
                for (int64_t y = 0; y < ny; ++y) {
                    cubic_rows(plane + cy.i0[y] * nx, plane + cy.i1[y] * nx,
                               plane + cy.i2[y] * nx, plane + cy.i3[y] * nx, cy.t[y],
                               dst + (z * ny + y) * nx, nx);
                }
            }
        });
    }
    along_x.reset();

    // Pass 3 along z: (in_nz, ny, nx) -> (nz, ny, nx), whole planes.
    {
        const float* src = along_y.get();
        float* dst = out.data.data();
        const int64_t plane = ny * nx;
        parallel_rows(nz, plane, [&](int64_t z_begin, int64_t z_end) {
            for (int64_t z = z_begin; z < z_end; ++z) {
                cubic_rows(src + cz.i0[z] * plane, src + cz.i1[z] * plane,
                           src + cz.i2[z] * plane, src + cz.i3[z] * plane, cz.t[z],
                           dst + z * plane, plane);
            }
        });
    }
    return out;
}

CropResult crop_to_nonzero(const Volume& vol) {
    int64_t z_min = vol.nz, y_min = vol.ny, x_min = vol.nx;
    int64_t z_max = -1, y_max = -1, x_max = -1;
    const float* p = vol.data.data();
    // Minima and maxima are the same in any order of the planes.
#pragma omp parallel for schedule(static) reduction(min : z_min, y_min, x_min) reduction(max : z_max, y_max, x_max) \
    if (vol.nz * vol.ny > kSerialRows)
    for (int64_t z = 0; z < vol.nz; ++z) {
        for (int64_t y = 0; y < vol.ny; ++y) {
            const float* row = p + (z * vol.ny + y) * vol.nx;
            // First and last non-zero of the row; NaN compares unequal to 0.
            int64_t first = -1, last = -1;
            for (int64_t x = 0; x < vol.nx; ++x) {
                if (row[x] != 0.0f) {
                    if (first < 0) first = x;
                    last = x;
                }
            }
            if (first < 0) continue;
            z_min = std::min(z_min, z);
            z_max = std::max(z_max, z);
            y_min = std::min(y_min, y);
            y_max = std::max(y_max, y);
            x_min = std::min(x_min, first);
            x_max = std::max(x_max, last);
        }
    }

    CropResult r;
    if (z_max < 0 || vol.nz <= 0) {
        r.vol = vol;
        r.z_hi = vol.nz;
        r.y_hi = vol.ny;
        r.x_hi = vol.nx;
        return r;
    }
    r.z_lo = z_min;
    r.z_hi = z_max + 1;
    r.y_lo = y_min;
    r.y_hi = y_max + 1;
    r.x_lo = x_min;
    r.x_hi = x_max + 1;
    const int64_t cz = r.z_hi - r.z_lo, cy = r.y_hi - r.y_lo, cx = r.x_hi - r.x_lo;
    r.vol.nz = cz;
    r.vol.ny = cy;
    r.vol.nx = cx;
    r.vol.data.reserve(static_cast<size_t>(cz * cy * cx));
    advise_huge_pages(r.vol.data.data(), static_cast<size_t>(cz * cy * cx) * sizeof(float));
    if (cz * cy > kSerialRows)
        populate_fresh_pages(r.vol.data.data(), static_cast<size_t>(cz * cy * cx) * sizeof(float));
    r.vol.data.resize(static_cast<size_t>(cz * cy * cx));
    parallel_rows(cz, cz * cy, [&](int64_t z_begin, int64_t z_end) {
        for (int64_t z = z_begin; z < z_end; ++z)
            for (int64_t y = 0; y < cy; ++y)
                std::memcpy(r.vol.data.data() + (z * cy + y) * cx,
                            p + ((r.z_lo + z) * vol.ny + r.y_lo + y) * vol.nx + r.x_lo,
                            static_cast<size_t>(cx) * sizeof(float));
    });
    return r;
}

ZScore zscore_inplace(Volume& vol) {
    const int64_t n = vol.nz * vol.ny * vol.nx;
    if (!has_voxels(vol)) return {};
    double s = 0.0, q = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double v = vol.data[i];
        s += v;
        q += v * v;
    }
    const double mean = s / static_cast<double>(n);
    const double variance = q / static_cast<double>(n) - mean * mean;
    double std_dev;
    if (variance < 0.0) {
        std_dev = 1e-8;  // rounding in q/n - mean^2 on near-constant data
    } else {
        std_dev = std::sqrt(variance);
        if (std_dev < 1e-8) std_dev = 1e-8;
    }
    const float mean_f = static_cast<float>(mean);
    const float std_f = static_cast<float>(std_dev);
    for (float& v : vol.data) v = (v - mean_f) / std_f;
    return {mean_f, std_f};
}

}  // namespace korv
