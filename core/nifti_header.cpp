#include "core/nifti_header.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "header fields are read in host byte order");

namespace korv {
namespace nifti {

const char* const kTruncated = "NIfTI file truncated: data extends past EOF";

namespace {

template <class T>
T get(const uint8_t* hdr, size_t offset) {
    T value;
    std::memcpy(&value, hdr + offset, sizeof value);
    return value;
}

std::string number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

bool ends_with_nocase(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[s.size() - n + i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != tail[i]) return false;
    }
    return true;
}

// Text editors' files, HTML error pages saved under an image's name: no
// control bytes other than white space anywhere in the header's span.
bool looks_like_text(const uint8_t* hdr) {
    for (size_t i = 0; i < kHeaderNbytes; ++i) {
        const uint8_t c = hdr[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
        if (c == 0x7F) return false;
    }
    return true;
}

// The first four bytes tell the header version and byte order of NIfTI and
// Analyze files; anything else is named for what it looks like.
void check_identity(const uint8_t* hdr, const std::string& path) {
    const int32_t sizeof_hdr = get<int32_t>(hdr, kSizeofHdr);
    const int32_t swapped = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(sizeof_hdr)));
    const std::string shown = std::to_string(sizeof_hdr);
    if (sizeof_hdr == 348) {
        if (std::memcmp(hdr + kMagic, "n+1", 3) == 0 || std::memcmp(hdr + kMagic, "ni1", 3) == 0)
            return;
        // NIfTI-1 is Analyze 7.5 plus this magic; Analyze writers leave the
        // four bytes zero.
        if (get<uint32_t>(hdr, kMagic) == 0)
            throw std::runtime_error("Analyze 7.5 files are not supported, only NIfTI-1 (no NIfTI-1 magic): " +
                                     path);
        throw std::runtime_error("not a NIfTI-1 image (bad magic): " + path);
    }
    if (swapped == 348)
        throw std::runtime_error("byte-swapped NIfTI not supported (sizeof_hdr=" + shown + "): " + path);
    if (sizeof_hdr == 540 || swapped == 540)
        throw std::runtime_error("NIfTI-2 files are not supported, only NIfTI-1 (sizeof_hdr=" + shown +
                                 "): " + path);
    if (looks_like_text(hdr))
        throw std::runtime_error("not a NIfTI-1 file: it starts with text, not a binary header: " + path);
    // The voxel half of a header/image pair starts with voxels, not a header.
    if (ends_with_nocase(path, ".img") || ends_with_nocase(path, ".img.gz"))
        throw std::runtime_error("not a NIfTI-1 file (header size " + shown +
                                 ", expected 348); a .img file holds the voxels of a .hdr/.img pair, "
                                 "which is not read (convert it to a single .nii): " + path);
    throw std::runtime_error("not a NIfTI-1 file (header size " + shown + ", expected 348): " + path);
}

// Quaternion affine of the NIfTI-1 standard, in double precision.
// Worked example: b = c = d = 0 (a = 1), pixdim = (-1, 2, 3, 4), offsets
// (10, 20, 30) give diag(2, 3, -4) with translation (10, 20, 30): qfac -1
// reverses the third voxel axis.
Affine quaternion_affine(const uint8_t* hdr) {
    const double qfac = get<float>(hdr, kPixdim) < 0.0f ? -1.0 : 1.0;
    double size[3];
    for (int a = 0; a < 3; ++a) {
        const float p = get<float>(hdr, kPixdim + 4 * (a + 1));
        size[a] = p > 0.0f ? p : 1.0;
    }
    double b = get<float>(hdr, kQuatern), c = get<float>(hdr, kQuatern + 4),
           d = get<float>(hdr, kQuatern + 8);
    double a = 0.0;
    const double s = b * b + c * c + d * d;
    if (1.0 - s < 1e-7) {
        // Numerically a unit vector: a 180-degree rotation, renormalised.
        const double r = std::sqrt(s);
        b /= r;
        c /= r;
        d /= r;
    } else {
        a = std::sqrt(1.0 - s);
    }
    const double rot[3][3] = {
        {a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
        {2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b)},
        {2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - c * c - b * b},
    };
    const double scale[3] = {size[0], size[1], qfac * size[2]};
    Affine m{};
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 3; ++col)
            m[4 * r + col] = static_cast<float>(rot[r][col] * scale[col]);
        m[4 * r + 3] = get<float>(hdr, kQoffset + 4 * r);
    }
    m[15] = 1.0f;
    return m;
}

// Why the voxel axes of `m` do not span space, or empty when they do. Axes
// that are parallel to within float rounding count as dependent: inverting
// such an affine gives a grid of garbage, not an image.
std::string singular_reason(const Affine& m) {
    double len[3];
    for (int a = 0; a < 3; ++a) {
        const double x = m[a], y = m[4 + a], z = m[8 + a];
        len[a] = std::sqrt(x * x + y * y + z * z);
        if (len[a] == 0.0) return std::string("its column for voxel axis ") + "ijk"[a] + " is zero";
    }
    const double det = double(m[0]) * (double(m[5]) * m[10] - double(m[6]) * m[9]) -
                       double(m[1]) * (double(m[4]) * m[10] - double(m[6]) * m[8]) +
                       double(m[2]) * (double(m[4]) * m[9] - double(m[5]) * m[8]);
    // |det| over the column lengths is 1 for perpendicular axes, 0 for coplanar ones.
    if (!(std::fabs(det) / (len[0] * len[1] * len[2]) >= 1e-6))
        return "its columns are linearly dependent";
    return {};
}

bool all_finite(const Affine& m) {
    for (float v : m)
        if (!std::isfinite(v)) return false;
    return true;
}

// The declared affine, refused when it cannot map voxels to space: that of
// the form actually used (sform, else qform, else pixdim), whatever the
// others hold.
Affine declared_affine(const uint8_t* hdr, const std::string& path) {
    Affine m{};
    m[15] = 1.0f;
    if (get<int16_t>(hdr, kSformCode) > 0) {
        for (int i = 0; i < 12; ++i) m[i] = get<float>(hdr, kSrow + 4 * i);
        if (!all_finite(m)) throw std::runtime_error("NIfTI sform holds a non-finite value: " + path);
        const std::string why = singular_reason(m);
        if (!why.empty()) throw std::runtime_error("NIfTI sform is singular (" + why + "): " + path);
        return m;
    }
    if (get<int16_t>(hdr, kQformCode) > 0) {
        m = quaternion_affine(hdr);
        if (!all_finite(m))
            throw std::runtime_error(
                "NIfTI qform holds a non-finite value (quatern_b/c/d, qoffset_x/y/z or pixdim[1..3]): " +
                path);
        const std::string why = singular_reason(m);
        if (!why.empty()) throw std::runtime_error("NIfTI qform is singular (" + why + "): " + path);
        return m;
    }
    // Stored as given: a negative pixdim stays in the affine as a flip.
    float p[3];
    for (int a = 0; a < 3; ++a) m[5 * a] = p[a] = get<float>(hdr, kPixdim + 4 * (a + 1));
    const std::string listed = number(p[0]) + ", " + number(p[1]) + ", " + number(p[2]);
    if (!all_finite(m))
        throw std::runtime_error("NIfTI pixdim holds a non-finite value (pixdim[1..3] = " + listed +
                                 ", and neither sform nor qform is set): " + path);
    for (int a = 0; a < 3; ++a)
        if (p[a] == 0.0f)
            throw std::runtime_error("NIfTI affine is singular (pixdim[" + std::to_string(a + 1) +
                                     "] = 0, and neither sform nor qform is set): " + path);
    return m;
}

// Element size of a supported datatype, 0 for any other code.
uint64_t element_nbytes(int32_t datatype) {
    switch (datatype) {
        case 2: case 256: return 1;
        case 4: case 512: return 2;
        case 8: case 16: case 768: return 4;
        case 64: return 8;
        default: return 0;
    }
}

uint64_t saturated(__int128 v) {
    if (v < 0) return 0;
    return v > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(v);
}

}  // namespace

HeaderInfo decode_header(const uint8_t* hdr, const std::string& path) {
    check_identity(hdr, path);
    const int16_t ndim = get<int16_t>(hdr, kDim);
    if (ndim < 3) throw std::runtime_error("NIfTI must be at least 3D: " + path);
    if (ndim != 3 && get<int16_t>(hdr, kDim + 8) > 1)
        throw std::runtime_error("4D NIfTI not supported; use a 3D volume");
    HeaderInfo info;
    for (int a = 0; a < 3; ++a) info.n[a] = get<int16_t>(hdr, kDim + 2 * (a + 1));
    if (info.n[0] <= 0 || info.n[1] <= 0 || info.n[2] <= 0)
        throw std::runtime_error("NIfTI extents must be positive (dim[1..3] = " +
                                 std::to_string(info.n[0]) + ", " + std::to_string(info.n[1]) + ", " +
                                 std::to_string(info.n[2]) + "): " + path);
    info.affine = declared_affine(hdr, path);
    info.scl_slope = get<float>(hdr, kSclSlope);
    info.scl_inter = get<float>(hdr, kSclInter);

    // Extents are at most 32767 each, so the voxel count stays below 2^45
    // and count * (bitpix/8) below 2^57; sums with the offset are taken in
    // 128 bits. The offset comes from a float: a negative, NaN or huge one
    // lies outside any content.
    info.count = static_cast<uint64_t>(info.n[0] * info.n[1] * info.n[2]);
    info.datatype = get<int16_t>(hdr, kDatatype);
    info.elem = element_nbytes(info.datatype);
    const float vox_offset = get<float>(hdr, kVoxOffset);
    if (!(vox_offset >= 0.0f && vox_offset < 18446744073709551616.0f)) {
        info.offset = info.bitpix_end = info.data_end = UINT64_MAX;
        return info;
    }
    info.offset = static_cast<uint64_t>(vox_offset);
    if (info.offset == 0) info.offset = kDataOffset;
    const __int128 count = info.count;
    const int64_t bitpix_nbytes = get<int16_t>(hdr, kBitpix) / 8;
    info.bitpix_end = saturated(static_cast<__int128>(info.offset) + count * bitpix_nbytes);
    info.data_end = saturated(static_cast<__int128>(info.offset) + count * static_cast<__int128>(info.elem));
    return info;
}

void check_data_fit(const HeaderInfo& info, uint64_t size) {
    if (info.offset == UINT64_MAX || info.bitpix_end > size) throw std::runtime_error(kTruncated);
    if (info.elem == 0)
        throw std::runtime_error("unsupported NIfTI datatype: " + std::to_string(info.datatype));
    // bitpix may understate the element size; the element count is what is read.
    if (info.data_end > size || info.offset > size) throw std::runtime_error(kTruncated);
}

}  // namespace nifti
}  // namespace korv
