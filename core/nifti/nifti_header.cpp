#include "core/nifti/nifti_header.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "header fields are read in host byte order");

namespace korv {
namespace nifti {

const char* const kTruncated = "NIfTI file truncated: data extends past EOF";

namespace {

// NIfTI-2 header byte offsets.
constexpr size_t k2Magic = 4, k2Datatype = 12, k2Bitpix = 14, k2Dim = 16, k2Pixdim = 104,
                 k2VoxOffset = 168, k2SclSlope = 176, k2SclInter = 184, k2Descrip = 240,
                 k2QformCode = 344, k2SformCode = 348, k2Quatern = 352, k2Qoffset = 376,
                 k2Srow = 400, k2XyztUnits = 500;

// A field in host byte order from a header written in either order.
template <class T>
T get(const uint8_t* hdr, size_t offset, bool swapped = false) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, hdr + offset, sizeof bytes);
    if (swapped)
        for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    T value;
    std::memcpy(&value, bytes, sizeof value);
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
bool looks_like_text(const uint8_t* hdr, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = hdr[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
        if (c == 0x7F) return false;
    }
    return true;
}

// The header fields in wide types and host byte order, whichever version.
struct Fields {
    int16_t ndim = 0;
    int64_t dim[8]{};
    double pixdim[8]{};
    int32_t datatype = 0, bitpix = 0;
    bool offset_usable = false;
    uint64_t offset = 0;  // as stored, 0 not yet replaced
    double scl_slope = 0, scl_inter = 0;
    int32_t qform_code = 0, sform_code = 0;
    double quatern[3]{}, qoffset[3]{}, srow[12]{};
    uint8_t xyzt_units = 0;
    std::string descrip;
};

std::string descrip_of(const uint8_t* p) {
    size_t n = 0;
    while (n < 80 && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Where a header version keeps the fields (byte offsets), and in which
// types: dimensions, real numbers, the form codes, vox_offset, xyzt_units.
template <class Dim, class Real, class Code, class Offset, class Units>
struct Layout {
    size_t dim, pixdim, datatype, bitpix, vox_offset, scl_slope, scl_inter, qform_code, sform_code, quatern, qoffset,
        srow, xyzt_units, descrip;
};

constexpr Layout<int16_t, float, int16_t, float, uint8_t> kLayout1{
    kDim, kPixdim, kDatatype, kBitpix, kVoxOffset, kSclSlope, kSclInter,
    kQformCode, kSformCode, kQuatern, kQoffset, kSrow, kXyztUnits, kDescrip};
constexpr Layout<int64_t, double, int32_t, int64_t, int32_t> kLayout2{
    k2Dim, k2Pixdim, k2Datatype, k2Bitpix, k2VoxOffset, k2SclSlope, k2SclInter,
    k2QformCode, k2SformCode, k2Quatern, k2Qoffset, k2Srow, k2XyztUnits, k2Descrip};

// dim[0] in 16 bits: a NIfTI-2 value beyond the range the checks accept
// stays beyond it.
int16_t ndim_of(int16_t stored) { return stored; }
int16_t ndim_of(int64_t stored) { return static_cast<int16_t>(stored < -1 ? -1 : stored > 99 ? 99 : stored); }

// The offset of NIfTI-1 comes from a float: a negative, NaN or huge one
// lies outside any content.
bool offset_usable(float stored) { return stored >= 0.0f && stored < 18446744073709551616.0f; }
bool offset_usable(int64_t stored) { return stored >= 0; }

template <class Dim, class Real, class Code, class Offset, class Units>
Fields fields_of(const uint8_t* h, bool sw, const Layout<Dim, Real, Code, Offset, Units>& L) {
    Fields f;
    f.ndim = ndim_of(get<Dim>(h, L.dim, sw));
    for (size_t d = 0; d < 8; ++d) f.dim[d] = get<Dim>(h, L.dim + sizeof(Dim) * d, sw);
    for (size_t d = 0; d < 8; ++d) f.pixdim[d] = get<Real>(h, L.pixdim + sizeof(Real) * d, sw);
    f.datatype = get<int16_t>(h, L.datatype, sw);
    f.bitpix = get<int16_t>(h, L.bitpix, sw);
    const Offset vox_offset = get<Offset>(h, L.vox_offset, sw);
    f.offset_usable = offset_usable(vox_offset);
    if (f.offset_usable) f.offset = static_cast<uint64_t>(vox_offset);
    f.scl_slope = get<Real>(h, L.scl_slope, sw);
    f.scl_inter = get<Real>(h, L.scl_inter, sw);
    f.qform_code = get<Code>(h, L.qform_code, sw);
    f.sform_code = get<Code>(h, L.sform_code, sw);
    for (size_t i = 0; i < 3; ++i) f.quatern[i] = get<Real>(h, L.quatern + sizeof(Real) * i, sw);
    for (size_t i = 0; i < 3; ++i) f.qoffset[i] = get<Real>(h, L.qoffset + sizeof(Real) * i, sw);
    for (size_t i = 0; i < 12; ++i) f.srow[i] = get<Real>(h, L.srow + sizeof(Real) * i, sw);
    f.xyzt_units = static_cast<uint8_t>(get<Units>(h, L.xyzt_units, sw));
    f.descrip = descrip_of(h + L.descrip);
    return f;
}

// NIfTI-1 is Analyze 7.5 plus a magic; the first three bytes tell a single
// file ("n+1") from the header of a pair ("ni1"). NIfTI-2 is the same with
// '2' at its own offset.
bool check_magic(const uint8_t* hdr, const Identity& id, const std::string& path) {
    if (id.version == 2) {
        if (std::memcmp(hdr + k2Magic, "n+2", 3) == 0) return false;
        if (std::memcmp(hdr + k2Magic, "ni2", 3) == 0) return true;
        throw std::runtime_error("not a NIfTI-2 image (bad magic): " + path);
    }
    if (std::memcmp(hdr + kMagic, "n+1", 3) == 0) return false;
    if (std::memcmp(hdr + kMagic, "ni1", 3) == 0) return true;
    // Analyze writers leave the four bytes zero.
    if (get<uint32_t>(hdr, kMagic) == 0)
        throw std::runtime_error("Analyze 7.5 files are not supported, only NIfTI-1 and NIfTI-2 "
                                 "(no NIfTI magic): " + path);
    throw std::runtime_error("not a NIfTI-1 image (bad magic): " + path);
}

NiftiSpace space_of(const Fields& f) {
    NiftiSpace s;
    s.known = true;
    auto code = [](int32_t c) { return static_cast<int16_t>(c < 0 ? 0 : c > 32767 ? 32767 : c); };
    s.sform_code = code(f.sform_code);
    s.qform_code = code(f.qform_code);
    for (int i = 0; i < 12; ++i) s.srow[i] = f.srow[i];
    for (int i = 0; i < 3; ++i) {
        s.quatern[i] = f.quatern[i];
        s.qoffset[i] = f.qoffset[i];
        s.pixdim[i] = f.pixdim[i + 1];
    }
    s.qfac = f.pixdim[0] < 0.0 ? -1.0 : 1.0;
    s.xyzt_units = f.xyzt_units;
    s.descrip = f.descrip;
    return s;
}

// Quaternion affine of the NIfTI standard, in double precision.
// Worked example: b = c = d = 0 (a = 1), pixdim = (-1, 2, 3, 4), offsets
// (10, 20, 30) give diag(2, 3, -4) with translation (10, 20, 30): qfac -1
// reverses the third voxel axis.
Affine quaternion_affine(const NiftiSpace& q) {
    const double qfac = q.qfac < 0.0 ? -1.0 : 1.0;
    double size[3];
    for (int a = 0; a < 3; ++a) size[a] = q.pixdim[a] > 0.0 ? q.pixdim[a] : 1.0;
    double b = q.quatern[0], c = q.quatern[1], d = q.quatern[2];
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
        m[4 * r + 3] = static_cast<float>(q.qoffset[r]);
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
Affine declared_affine(const Fields& f, const std::string& path) {
    Affine m{};
    m[15] = 1.0f;
    if (f.sform_code > 0) {
        for (int i = 0; i < 12; ++i) m[i] = static_cast<float>(f.srow[i]);
        if (!all_finite(m)) throw std::runtime_error("NIfTI sform holds a non-finite value: " + path);
        const std::string why = singular_reason(m);
        if (!why.empty()) throw std::runtime_error("NIfTI sform is singular (" + why + "): " + path);
        return m;
    }
    if (f.qform_code > 0) {
        m = quaternion_affine(space_of(f));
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
    for (int a = 0; a < 3; ++a) m[5 * a] = p[a] = static_cast<float>(f.pixdim[a + 1]);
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

}  // namespace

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

namespace {

uint64_t saturated(unsigned __int128 v) {
    return v > static_cast<unsigned __int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(v);
}

// a * b, saturated; both below 2^64, so the 128-bit product is exact.
uint64_t mul_sat(uint64_t a, uint64_t b) {
    return saturated(static_cast<unsigned __int128>(a) * b);
}

}  // namespace

}  // namespace nifti

Affine nifti_qform(const NiftiSpace& space) { return nifti::quaternion_affine(space); }

Affine nifti_sform(const NiftiSpace& space) {
    Affine m{};
    for (int i = 0; i < 12; ++i) m[i] = static_cast<float>(space.srow[i]);
    m[15] = 1.0f;
    return m;
}

namespace nifti {

const char* datatype_name(int32_t datatype) {
    switch (datatype) {
        case 1: return "binary (1 bit)";
        case 2: return "uint8";
        case 4: return "int16";
        case 8: return "int32";
        case 16: return "float32";
        case 32: return "complex64";
        case 64: return "float64";
        case 128: return "RGB24 colour";
        case 256: return "int8";
        case 512: return "uint16";
        case 768: return "uint32";
        case 1024: return "int64";
        case 1280: return "uint64";
        case 1536: return "float128";
        case 1792: return "complex128";
        case 2048: return "complex256";
        case 2304: return "RGBA32 colour";
        default: return "unknown";
    }
}

Identity identify(const uint8_t* head, size_t head_nbytes, const std::string& path) {
    const int32_t sizeof_hdr = get<int32_t>(head, kSizeofHdr);
    const int32_t swapped = get<int32_t>(head, kSizeofHdr, true);
    Identity id;
    if (sizeof_hdr == 348 || swapped == 348) {
        id.swapped = sizeof_hdr != 348;
        return id;
    }
    if (sizeof_hdr == 540 || swapped == 540) {
        id.version = 2;
        id.swapped = sizeof_hdr != 540;
        id.nbytes = kHeader2Nbytes;
        return id;
    }
    const std::string shown = std::to_string(sizeof_hdr);
    if (looks_like_text(head, head_nbytes))
        throw std::runtime_error("not a NIfTI file: it starts with text, not a binary header: " + path);
    // The voxel half of a header/image pair starts with voxels, not a
    // header; the reader looks for the .hdr beside it before it gets here.
    if (ends_with_nocase(path, ".img") || ends_with_nocase(path, ".img.gz"))
        throw std::runtime_error("not a NIfTI file (header size " + shown +
                                 ", expected 348 or 540); a .img file holds the voxels of a .hdr/.img "
                                 "pair, and no .hdr file was found beside it: " + path);
    throw std::runtime_error("not a NIfTI file (header size " + shown + ", expected 348 or 540): " + path);
}

HeaderInfo decode_header(const uint8_t* hdr, const Identity& id, int64_t volume, const std::string& path,
                         bool pair_named) {
    HeaderInfo info;
    info.id = id;
    info.pair = check_magic(hdr, id, path) && pair_named;
    const Fields f = id.version == 2 ? fields_of(hdr, id.swapped, kLayout2) : fields_of(hdr, id.swapped, kLayout1);
    if (f.ndim < 3) throw std::runtime_error("NIfTI must be at least 3D: " + path);
    if (f.ndim > 7)
        throw std::runtime_error("NIfTI dim[0] must be at most 7 (got " + std::to_string(f.ndim) + "): " + path);
    for (int a = 0; a < 3; ++a) info.n[a] = f.dim[a + 1];
    if (info.n[0] <= 0 || info.n[1] <= 0 || info.n[2] <= 0)
        throw std::runtime_error("NIfTI extents must be positive (dim[1..3] = " +
                                 std::to_string(info.n[0]) + ", " + std::to_string(info.n[1]) + ", " +
                                 std::to_string(info.n[2]) + "): " + path);
    for (int d = 1; d <= f.ndim; ++d) info.dims.push_back(f.dim[d]);
    uint64_t volumes = 1;
    for (int d = 4; d <= f.ndim; ++d) volumes = mul_sat(volumes, f.dim[d] > 1 ? static_cast<uint64_t>(f.dim[d]) : 1);
    info.volumes = static_cast<int64_t>(volumes > uint64_t(INT64_MAX) ? uint64_t(INT64_MAX) : volumes);
    if (volume < 0 || volume >= info.volumes)
        throw std::runtime_error("NIfTI volume " + std::to_string(volume) + " does not exist: the file has " +
                                 std::to_string(info.volumes) + (info.volumes == 1 ? " volume" : " volumes") +
                                 " (0 to " + std::to_string(info.volumes - 1) + "): " + path);
    info.volume = volume;
    info.last_volume = volume == info.volumes - 1;
    info.affine = declared_affine(f, path);
    info.space = space_of(f);
    info.scl_slope = f.scl_slope;
    info.scl_inter = f.scl_inter;

    // NIfTI-2 extents are 64-bit, so every size is taken saturated: a
    // saturated size exceeds any content and fails check_data_fit before
    // anything is allocated.
    info.count = mul_sat(mul_sat(static_cast<uint64_t>(info.n[0]), static_cast<uint64_t>(info.n[1])),
                         static_cast<uint64_t>(info.n[2]));
    info.datatype = f.datatype;
    info.elem = element_nbytes(info.datatype);
    if (!f.offset_usable) {
        info.offset = info.bitpix_end = info.data_end = UINT64_MAX;
        return info;
    }
    // A stored 0 means "right after the header" in a single file; the .img
    // of a pair starts with its voxels.
    uint64_t start = f.offset;
    if (start == 0 && !info.pair) start = id.version == 2 ? kDataOffset2 : kDataOffset;
    const uint64_t bitpix_nbytes = f.bitpix > 0 ? static_cast<uint64_t>(f.bitpix / 8) : 0;
    const uint64_t v = static_cast<uint64_t>(volume);
    auto end_with = [&](uint64_t elem) {
        const uint64_t bytes = mul_sat(info.count, elem);
        return saturated(static_cast<unsigned __int128>(start) +
                         static_cast<unsigned __int128>(mul_sat(bytes, v + 1)));
    };
    info.offset = saturated(static_cast<unsigned __int128>(start) +
                            static_cast<unsigned __int128>(mul_sat(mul_sat(info.count, info.elem), v)));
    info.bitpix_end = end_with(bitpix_nbytes);
    info.data_end = end_with(info.elem);
    return info;
}

void check_data_fit(const HeaderInfo& info, uint64_t size) {
    if (info.offset == UINT64_MAX || info.bitpix_end > size) throw std::runtime_error(kTruncated);
    if (info.elem == 0)
        throw std::runtime_error("unsupported NIfTI datatype: " + std::to_string(info.datatype) + " (" +
                                 datatype_name(info.datatype) + ")");
    // bitpix may understate the element size; the element count is what is read.
    if (info.data_end > size || info.offset > size) throw std::runtime_error(kTruncated);
}

}  // namespace nifti
}  // namespace korv

namespace korv {
const char* nifti_datatype_name(int32_t datatype) { return nifti::datatype_name(datatype); }
}  // namespace korv
