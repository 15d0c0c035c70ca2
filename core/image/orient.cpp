// Canonical orientation: axis choice from an affine, the canonical affine and
// the two reorienting copies. See orient.h for the conventions.
#include "core/image/orient.h"

#include <cmath>
#include <type_traits>

namespace korv {

namespace {

// Memory layout of one reorienting copy, seen from the source side: walking
// source axis a by one voxel moves the canonical index by step[a], and source
// voxel (0, 0, 0) sits at canonical index base.
//
// Worked example: extents (5, 6, 7), perm {0, 1, 2}, flip {-1, 1, 1}. The
// canonical grid is nz 7, ny 6, nx 5, so the canonical strides are x 1, y 5,
// z 30; source axis 0 is reversed, so step = {-1, 5, 30} and base = 4 (source
// i = 0 lands on canonical x = 4). This gives the same index as
// (u2*ny + u1)*nx + u0 with u[perm[a]] = v_a or n_a - 1 - v_a for every voxel.
struct Walk {
    int64_t step[3];
    int64_t base;
};

Walk make_walk(const int64_t n[3], const AxisMap& perm, const AxisMap& flip) {
    int64_t e[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) e[perm[a]] = n[a];
    const int64_t canon_stride[3] = {1, e[0], e[0] * e[1]};
    Walk w{{0, 0, 0}, 0};
    for (int a = 0; a < 3; ++a) {
        const int64_t s = canon_stride[perm[a]];
        if (flip[a] == 1) {
            w.step[a] = s;
        } else {
            w.step[a] = -s;
            w.base += (n[a] - 1) * s;
        }
    }
    return w;
}

}  // namespace

void axes_to_canonical(const Affine& affine, AxisMap& perm, AxisMap& flip) {
    bool taken[3] = {false, false, false};
    for (int a = 0; a < 3; ++a) {
        const float col[3] = {affine[a], affine[4 + a], affine[8 + a]};
        float best = -1.0f;
        int pick = -1;
        for (int w = 0; w < 3; ++w) {
            if (taken[w]) continue;
            const float m = std::fabs(col[w]);
            if (m > best) {
                pick = w;
                best = m;
            }
        }
        // Only NaN entries on every free world axis leave nothing picked (NaN
        // never compares greater): take the first free axis so perm stays a
        // permutation. Its flip is +1, as NaN < 0 is false.
        if (pick < 0) {
            for (int w = 0; w < 3 && pick < 0; ++w) {
                if (!taken[w]) pick = w;
            }
        }
        perm[a] = pick;
        taken[pick] = true;
        flip[a] = col[pick] < 0.0f ? -1 : 1;
    }
}

// Worked example: diag(-2, 3, 4) with translation (10, 20, 30), extents
// (5, 6, 7), perm {0, 1, 2}, flip {-1, 1, 1}. Column 0 becomes (2, 0, 0) and
// the origin moves to source voxel i = 4: R = diag(2, 3, 4) with translation
// ((-2)*4 + 10, 20, 30) = (2, 20, 30).
Affine canonicalize_affine(const Affine& affine, const AxisMap& perm, const AxisMap& flip,
                           const Extents& source_extents) {
    Affine r{};
    r[15] = 1.0f;
    for (int a = 0; a < 3; ++a) {
        const int p = perm[a];
        const float s = static_cast<float>(flip[a]);
        r[p] = s * affine[a];
        r[4 + p] = s * affine[4 + a];
        r[8 + p] = s * affine[8 + a];
        if (flip[a] == -1) {
            const float h = static_cast<float>(source_extents[a] - 1);
            r[3] += affine[a] * h;
            r[7] += affine[4 + a] * h;
            r[11] += affine[8 + a] * h;
        }
    }
    r[3] += affine[3];
    r[7] += affine[7];
    r[11] += affine[11];
    return r;
}

template <class T>
void copy_reorient_to_canonical(const T* src, int64_t ni, int64_t nj, int64_t nk,
                                const AxisMap& perm, const AxisMap& flip, Volume& out) {
    const int64_t n[3] = {ni, nj, nk};
    int64_t e[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) e[perm[a]] = n[a];
    out.nz = e[2];
    out.ny = e[1];
    out.nx = e[0];
    out.data.assign(static_cast<size_t>(ni * nj * nk), 0.0f);
    if (out.data.empty()) return;

    // Unsigned 32-bit values go through signed 64-bit so that the conversion
    // to float is from a non-negative integer.
    using Wide = std::conditional_t<std::is_same_v<T, uint32_t>, int64_t, T>;
    const Walk w = make_walk(n, perm, flip);
    float* dst = out.data.data();
    // Source read sequentially; dst[base + i*step0 + j*step1 + k*step2] stays
    // inside [0, ni*nj*nk) because every canonical coordinate stays inside
    // its extent.
    for (int64_t k = 0; k < nk; ++k) {
        for (int64_t j = 0; j < nj; ++j) {
            const T* s = src + ni * (j + nj * k);
            float* d = dst + w.base + j * w.step[1] + k * w.step[2];
            const int64_t step0 = w.step[0];
            for (int64_t i = 0; i < ni; ++i) {
                d[i * step0] = static_cast<float>(static_cast<Wide>(s[i]));
            }
        }
    }
}

SourceRows::SourceRows(const Extents& source, const AxisMap& perm, const AxisMap& flip)
    : ni_(source[0]), nj_(source[1]), nk_(source[2]) {
    const int64_t n[3] = {ni_, nj_, nk_};
    const Walk w = make_walk(n, perm, flip);
    for (int a = 0; a < 3; ++a) step_[a] = w.step[a];
    base_ = w.base;
}

template <class Tin, class Tout>
void copy_reorient_from_canonical(const Tin* src, int64_t nz, int64_t ny, int64_t nx,
                                  int64_t ni, int64_t nj, int64_t nk, const AxisMap& perm,
                                  const AxisMap& flip, Tout* dst) {
    (void)nz;  // the extents of src follow from the source extents and perm
    (void)ny;
    (void)nx;
    if (ni <= 0 || nj <= 0 || nk <= 0) return;
    const SourceRows rows({ni, nj, nk}, perm, flip);
    for (int64_t r = 0; r < rows.rows(); ++r) rows.copy(src, r, dst + ni * r);
}

template void copy_reorient_to_canonical<uint8_t>(const uint8_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
template void copy_reorient_to_canonical<int8_t>(const int8_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
template void copy_reorient_to_canonical<uint16_t>(const uint16_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
template void copy_reorient_to_canonical<int16_t>(const int16_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
template void copy_reorient_to_canonical<uint32_t>(const uint32_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
template void copy_reorient_to_canonical<int32_t>(const int32_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
template void copy_reorient_to_canonical<float>(const float*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
template void copy_reorient_to_canonical<double>(const double*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
template void copy_reorient_from_canonical<uint8_t, uint8_t>(const uint8_t*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, uint8_t*);
template void copy_reorient_from_canonical<float, float>(const float*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, float*);

}  // namespace korv
