// Canonical voxel orientation.
//
// Every image inside the pipeline is a canonical `Volume`: 32-bit floats, x
// fastest, with index along each canonical axis increasing toward the
// positive end of its world axis (RAS). Source arrays (host arrays, NIfTI
// files) are column-major with extents (ni, nj, nk); `perm`/`flip`, indexed
// by source axis, say which canonical axis each source axis runs along and
// in which direction.
//
// Affines are 16 floats, row-major 4x4, mapping 0-based voxel indices to
// world coordinates. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korv {

struct Volume {
    std::vector<float> data;  // nz*ny*nx voxels, voxel (z,y,x) at (z*ny + y)*nx + x
    int64_t nz = 0;
    int64_t ny = 0;
    int64_t nx = 0;
};

using Affine = std::array<float, 16>;
using AxisMap = std::array<int32_t, 3>;
using Extents = std::array<int64_t, 3>;

// Greedy choice, in source-axis order, of the world axis each source axis
// runs along: the largest |column entry| among the still-free world axes,
// ties to the lower axis. Worked example: columns (-2,0,0), (0,3,0), (0,0,4)
// give perm {0,1,2}, flip {-1,1,1}.
void axes_to_canonical(const Affine& affine, AxisMap& perm, AxisMap& flip);

// Affine of the canonical grid: maps canonical index to the same world point
// the source affine maps the originating source voxel to.
Affine canonicalize_affine(const Affine& affine, const AxisMap& perm, const AxisMap& flip,
                           const Extents& source_extents);

template <class T>
void copy_reorient_to_canonical(const T* src, int64_t ni, int64_t nj, int64_t nk,
                                const AxisMap& perm, const AxisMap& flip, Volume& out);

template <class Tin, class Tout>
void copy_reorient_from_canonical(const Tin* src, int64_t nz, int64_t ny, int64_t nx,
                                  int64_t ni, int64_t nj, int64_t nk, const AxisMap& perm,
                                  const AxisMap& flip, Tout* dst);

// One source row at a time (fixed j and k, i fastest) read from a canonical
// volume, for writers that produce a file piece by piece instead of holding
// all of it.
class SourceRows {
public:
    SourceRows(const Extents& source, const AxisMap& perm, const AxisMap& flip);
    int64_t rows() const { return nj_ * nk_; }
    int64_t row_length() const { return ni_; }
    // Row r (= j + nj * k) of `src` (a canonical volume) into dst[0, ni).
    template <class Tin, class Tout>
    void copy(const Tin* src, int64_t r, Tout* dst) const {
        const Tin* s = row_start(src, r);
        for (int64_t i = 0; i < ni_; ++i) dst[i] = static_cast<Tout>(s[i * step_[0]]);
    }
    // The same into bytes of any alignment (a file being assembled).
    template <class T>
    void copy_bytes(const T* src, int64_t r, uint8_t* dst) const {
        const T* s = row_start(src, r);
        for (int64_t i = 0; i < ni_; ++i) std::memcpy(dst + i * sizeof(T), s + i * step_[0], sizeof(T));
    }

private:
    template <class T>
    const T* row_start(const T* src, int64_t r) const {
        return src + base_ + (r % nj_) * step_[1] + (r / nj_) * step_[2];
    }

    int64_t ni_, nj_, nk_;
    int64_t step_[3];
    int64_t base_;
};

extern template void copy_reorient_to_canonical<uint8_t>(const uint8_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
extern template void copy_reorient_to_canonical<int8_t>(const int8_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
extern template void copy_reorient_to_canonical<uint16_t>(const uint16_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
extern template void copy_reorient_to_canonical<int16_t>(const int16_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
extern template void copy_reorient_to_canonical<uint32_t>(const uint32_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
extern template void copy_reorient_to_canonical<int32_t>(const int32_t*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
extern template void copy_reorient_to_canonical<float>(const float*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
extern template void copy_reorient_to_canonical<double>(const double*, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, Volume&);
extern template void copy_reorient_from_canonical<uint8_t, uint8_t>(const uint8_t*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, uint8_t*);
extern template void copy_reorient_from_canonical<float, float>(const float*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, const AxisMap&, const AxisMap&, float*);

}  // namespace korv
