#include "core/nifti_io.h"

#include "core/huge_pages.h"

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "compression/deflux.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "header fields and voxels are read and written in host byte order");

namespace korv {
namespace {

constexpr size_t kHeaderNbytes = 348;
constexpr uint64_t kDataOffset = 352;  // header + 4-byte extension flag
static_assert(kDataOffset % alignof(double) == 0, "voxels at 352 keep the buffer's alignment");

// Header byte offsets.
constexpr size_t kSizeofHdr = 0, kDim = 40, kDatatype = 70, kBitpix = 72, kPixdim = 76,
                 kVoxOffset = 108, kSclSlope = 112, kSclInter = 116, kQformCode = 252,
                 kSformCode = 254, kQuatern = 256, kQoffset = 268, kSrow = 280, kMagic = 344;

template <class T>
T get(const uint8_t* hdr, size_t offset) {
    T value;
    std::memcpy(&value, hdr + offset, sizeof value);
    return value;
}

template <class T>
void put(uint8_t* hdr, size_t offset, T value) {
    std::memcpy(hdr + offset, &value, sizeof value);
}


// n zero elements in storage advised before the zero fill first touches it.
template <class T>
void assign_zeroed(std::vector<T>& v, size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
    v.assign(n, T(0));
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open file: " + path);
    // A directory opens like a file but has no size to read.
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > SIZE_MAX) throw std::runtime_error("failed to read file: " + path);
    std::vector<uint8_t> bytes;
    assign_zeroed(bytes, static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("failed to read file: " + path);
    return bytes;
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

Affine declared_affine(const uint8_t* hdr) {
    Affine m{};
    m[15] = 1.0f;
    if (get<int16_t>(hdr, kSformCode) > 0) {
        for (int i = 0; i < 12; ++i) m[i] = get<float>(hdr, kSrow + 4 * i);
    } else if (get<int16_t>(hdr, kQformCode) > 0) {
        m = quaternion_affine(hdr);
    } else {
        // Stored as given: a zero or negative pixdim stays in the affine.
        for (int a = 0; a < 3; ++a) m[5 * a] = get<float>(hdr, kPixdim + 4 * (a + 1));
    }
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

template <class T>
void to_canonical(const uint8_t* src, uint64_t count, const Extents& n, const AxisMap& perm,
                  const AxisMap& signs, Volume& out) {
    // The data offset comes from the file: an odd vox_offset leaves the
    // voxels misaligned for T, so they are moved into aligned storage first.
    if (reinterpret_cast<uintptr_t>(src) % alignof(T) != 0) {
        std::vector<T> aligned(static_cast<size_t>(count));
        std::memcpy(aligned.data(), src, static_cast<size_t>(count) * sizeof(T));
        copy_reorient_to_canonical<T>(aligned.data(), n[0], n[1], n[2], perm, signs, out);
    } else {
        copy_reorient_to_canonical<T>(reinterpret_cast<const T*>(src), n[0], n[1], n[2], perm,
                                      signs, out);
    }
}

void voxels_to_canonical(int32_t datatype, const uint8_t* src, uint64_t count, const Extents& n,
                         const AxisMap& perm, const AxisMap& signs, Volume& out) {
    switch (datatype) {
        case 2: return to_canonical<uint8_t>(src, count, n, perm, signs, out);
        case 4: return to_canonical<int16_t>(src, count, n, perm, signs, out);
        case 8: return to_canonical<int32_t>(src, count, n, perm, signs, out);
        case 16: return to_canonical<float>(src, count, n, perm, signs, out);
        case 64: return to_canonical<double>(src, count, n, perm, signs, out);
        case 256: return to_canonical<int8_t>(src, count, n, perm, signs, out);
        case 512: return to_canonical<uint16_t>(src, count, n, perm, signs, out);
        case 768: return to_canonical<uint32_t>(src, count, n, perm, signs, out);
        default: throw std::runtime_error("unsupported NIfTI datatype: " + std::to_string(datatype));
    }
}

// NIfTI-1 leaves scaling off when the slope is 0; common writers store NaN
// for "no scaling", which must not turn every voxel into NaN.
void apply_scaling(float slope, float inter, Volume& vol) {
    if (!std::isfinite(slope) || slope == 0.0f || (slope == 1.0f && inter == 0.0f)) return;
    float* v = vol.data.data();
    const int64_t count = static_cast<int64_t>(vol.data.size());
#pragma omp parallel for schedule(static) if (count > (int64_t(1) << 20))
    for (int64_t i = 0; i < count; ++i) v[i] = v[i] * slope + inter;
}

void write_file_bytes(const std::string& path, const uint8_t* data, uint64_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("failed to open file for writing: " + path);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    out.close();  // also reports what only fails at the final flush (a full disk)
    if (!out) throw std::runtime_error("failed to write file: " + path);
}

bool wants_gzip(const std::string& path) {
    const size_t n = path.size();
    if (n < 3) return false;
    const std::string tail = path.substr(n - 3);
    return tail == ".gz" || tail == ".GZ";
}

void write_output(const std::string& path, const std::vector<uint8_t>& file_image) {
    if (wants_gzip(path)) {
        const std::vector<uint8_t> packed =
            deflux::detail::deflate(file_image.data(), file_image.size(), vadrel::zlib::gzip, 6);
        write_file_bytes(path, packed.data(), packed.size());
    } else {
        write_file_bytes(path, file_image.data(), file_image.size());
    }
}

// The writers index caller memory by vol's extents and the file grid by
// orig_shape; a record whose two grids disagree would send the copy out of
// bounds, and extents beyond int16 cannot be stored in the header.
void check_image_record(const NiftiImage& image) {
    bool ok = true;
    bool seen[3] = {false, false, false};
    Extents canonical{};
    for (int a = 0; a < 3; ++a) {
        const int32_t p = image.perm[a];
        if (p < 0 || p > 2 || seen[p]) {
            ok = false;
            break;
        }
        seen[p] = true;
        canonical[p] = image.orig_shape[a];
        if (image.orig_shape[a] < 0 || image.orig_shape[a] > 32767) ok = false;
    }
    ok = ok && image.vol.nx == canonical[0] && image.vol.ny == canonical[1] &&
         image.vol.nz == canonical[2];
    if (!ok) throw std::runtime_error("NIfTI image record has inconsistent extents or orientation");
}

// Header shared by both writers; dim[4], datatype, bitpix and pixdim[4]
// differ. Worked example: an oblique affine with 1 mm voxels, column 0 =
// (0.7071, 0.7071, 0), stores pixdim[1] = 1.0 (the column length), not 0.7071.
void put_header(uint8_t* hdr, const NiftiImage& image, int16_t dim0, int16_t dim4,
                int16_t datatype, int16_t bitpix, float pixdim4) {
    const Affine& A = image.affine;
    put<int32_t>(hdr, kSizeofHdr, 348);
    put<int16_t>(hdr, kDim, dim0);
    for (int a = 0; a < 3; ++a)
        put<int16_t>(hdr, kDim + 2 * (a + 1), static_cast<int16_t>(image.orig_shape[a]));
    put<int16_t>(hdr, kDim + 8, dim4);
    for (int d = 5; d <= 7; ++d) put<int16_t>(hdr, kDim + 2 * d, 1);
    put<int16_t>(hdr, kDatatype, datatype);
    put<int16_t>(hdr, kBitpix, bitpix);
    put<float>(hdr, kPixdim, -1.0f);
    for (int k = 0; k < 3; ++k) {
        const float len = std::sqrt((A[k] * A[k] + A[4 + k] * A[4 + k]) + A[8 + k] * A[8 + k]);
        put<float>(hdr, kPixdim + 4 * (k + 1), len);
    }
    put<float>(hdr, kPixdim + 16, pixdim4);
    put<float>(hdr, kVoxOffset, static_cast<float>(kDataOffset));
    put<int16_t>(hdr, kSformCode, 2);
    for (int i = 0; i < 12; ++i) put<float>(hdr, kSrow + 4 * i, A[i]);
    std::memcpy(hdr + kMagic, "n+1", 4);
}

// The record keeps signs per canonical axis; the copy wants them per file axis.
AxisMap file_axis_signs(const NiftiImage& image) {
    AxisMap signs{};
    for (int a = 0; a < 3; ++a) signs[a] = image.flip[image.perm[a]];
    return signs;
}

}  // namespace

NiftiImage load_nifti_ras(const std::string& path) {
    std::vector<uint8_t> content = read_file(path);
    if (content.size() >= 2 && content[0] == 0x1F && content[1] == 0x8B)
        content = deflux::detail::inflate(content.data(), content.size(), vadrel::zlib::gzip);
    if (content.size() < kHeaderNbytes)
        throw std::runtime_error("file too short to contain a NIfTI-1 header: " + path);
    uint8_t hdr[kHeaderNbytes];
    std::memcpy(hdr, content.data(), kHeaderNbytes);

    const int32_t sizeof_hdr = get<int32_t>(hdr, kSizeofHdr);
    if (sizeof_hdr != 348)
        throw std::runtime_error("byte-swapped NIfTI not supported (sizeof_hdr=" +
                                 std::to_string(sizeof_hdr) + "): " + path);
    if (std::memcmp(hdr + kMagic, "n+1", 3) != 0 && std::memcmp(hdr + kMagic, "ni1", 3) != 0)
        throw std::runtime_error("not a NIfTI-1 image (bad magic): " + path);
    const int16_t ndim = get<int16_t>(hdr, kDim);
    if (ndim < 3) throw std::runtime_error("NIfTI must be at least 3D: " + path);
    if (ndim != 3 && get<int16_t>(hdr, kDim + 8) > 1)
        throw std::runtime_error("4D NIfTI not supported; use a 3D volume");
    Extents n{};
    for (int a = 0; a < 3; ++a) n[a] = get<int16_t>(hdr, kDim + 2 * (a + 1));
    if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0)
        throw std::runtime_error("NIfTI extents must be positive (dim[1..3] = " +
                                 std::to_string(n[0]) + ", " + std::to_string(n[1]) + ", " +
                                 std::to_string(n[2]) + "): " + path);

    NiftiImage image;
    image.affine = declared_affine(hdr);
    AxisMap signs{};
    axes_to_canonical(image.affine, image.perm, signs);

    // Size checks. Extents are at most 32767 each, so the voxel count stays
    // below 2^45 and every product below fits in 64 bits; the offset comes
    // from a float and is range-checked before conversion (a negative or
    // NaN offset lies outside the content).
    const uint64_t count = static_cast<uint64_t>(n[0] * n[1] * n[2]);
    const uint64_t size = content.size();
    const char* truncated = "NIfTI file truncated: data extends past EOF";
    const float vox_offset = get<float>(hdr, kVoxOffset);
    if (!(vox_offset >= 0.0f && vox_offset < 18446744073709551616.0f))
        throw std::runtime_error(truncated);
    uint64_t offset = static_cast<uint64_t>(vox_offset);
    if (offset == 0) offset = kDataOffset;
    const int64_t header_nbytes_per_voxel = get<int16_t>(hdr, kBitpix) / 8;
    if (static_cast<__int128>(offset) + static_cast<__int128>(count) * header_nbytes_per_voxel >
        static_cast<__int128>(size))
        throw std::runtime_error(truncated);
    const int32_t datatype = get<int16_t>(hdr, kDatatype);
    const uint64_t elem = element_nbytes(datatype);
    if (elem == 0)
        throw std::runtime_error("unsupported NIfTI datatype: " + std::to_string(datatype));
    // bitpix may understate the element size; the element count is what is read.
    if (offset > size || count * elem > size - offset) throw std::runtime_error(truncated);

    // The copy refills vol.data within this capacity.
    image.vol.data.reserve(static_cast<size_t>(count));
    advise_huge_pages(image.vol.data.data(), static_cast<size_t>(count) * sizeof(float));
    voxels_to_canonical(datatype, content.data() + offset, count, n, image.perm, signs, image.vol);
    content.clear();
    content.shrink_to_fit();
    apply_scaling(get<float>(hdr, kSclSlope), get<float>(hdr, kSclInter), image.vol);

    image.ras_affine = canonicalize_affine(image.affine, image.perm, signs, n);
    image.spacing = {std::fabs(image.ras_affine[0]), std::fabs(image.ras_affine[5]),
                     std::fabs(image.ras_affine[10])};
    for (int a = 0; a < 3; ++a) image.flip[image.perm[a]] = signs[a];
    image.orig_shape = n;
    image.datatype = datatype;
    return image;
}

void save_nifti_labels(const std::string& path, const NiftiImage& image, const uint8_t* labels) {
    check_image_record(image);
    const Extents& n = image.orig_shape;
    const uint64_t count = static_cast<uint64_t>(n[0] * n[1] * n[2]);
    std::vector<uint8_t> file_image;
    assign_zeroed(file_image, kDataOffset + count);
    put_header(file_image.data(), image, 3, 1, 2, 8, 0.0f);
    copy_reorient_from_canonical<uint8_t, uint8_t>(labels, image.vol.nz, image.vol.ny,
                                                   image.vol.nx, n[0], n[1], n[2], image.perm,
                                                   file_axis_signs(image),
                                                   file_image.data() + kDataOffset);
    write_output(path, file_image);
}

void save_nifti_tpm(const std::string& path, const NiftiImage& image, const float* tpm,
                    int64_t n_classes) {
    check_image_record(image);
    if (n_classes < 0 || n_classes > 32767)
        throw std::runtime_error("class count out of range for NIfTI-1: " +
                                 std::to_string(n_classes));
    const Extents& n = image.orig_shape;
    const uint64_t count = static_cast<uint64_t>(n[0] * n[1] * n[2]);
    const uint64_t canonical_count =
        static_cast<uint64_t>(image.vol.nz * image.vol.ny * image.vol.nx);
    std::vector<uint8_t> file_image;
    assign_zeroed(file_image, kDataOffset + sizeof(float) * count * n_classes);
    put_header(file_image.data(), image, 4, static_cast<int16_t>(n_classes), 16, 32, 1.0f);
    // The vector's storage is aligned for any scalar and 352 is a multiple of
    // 16, so the voxel area can be written as floats in place.
    float* dst = reinterpret_cast<float*>(file_image.data() + kDataOffset);
    const AxisMap signs = file_axis_signs(image);
    for (int64_t c = 0; c < n_classes; ++c)
        copy_reorient_from_canonical<float, float>(tpm + c * canonical_count, image.vol.nz,
                                                   image.vol.ny, image.vol.nx, n[0], n[1], n[2],
                                                   image.perm, signs, dst + c * count);
    write_output(path, file_image);
}

}  // namespace korv
