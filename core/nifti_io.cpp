#include "core/nifti_io.h"

#include "core/huge_pages.h"
#include "core/nifti_header.h"

#include <sys/mman.h>

#include <algorithm>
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

using namespace nifti;

static_assert(kDataOffset % alignof(double) == 0, "voxels at 352 keep the buffer's alignment");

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

std::string too_short(const std::string& path) {
    return "file too short to contain a NIfTI-1 header: " + path;
}

// `n` bytes of the file from `offset`; the size was checked against the
// file's, so a short read means the file changed or failed underneath.
std::vector<uint8_t> read_at(std::ifstream& in, uint64_t offset, uint64_t n, const std::string& path) {
    std::vector<uint8_t> bytes;
    assign_zeroed(bytes, static_cast<size_t>(n));
    if (!in.seekg(static_cast<std::streamoff>(offset)) ||
        !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n)))
        throw std::runtime_error("failed to read file: " + path);
    return bytes;
}

// The header of a compressed file, decoded without the rest of the stream.
// A stream that ends (or breaks) before 348 bytes is decoded whole, which
// is then cheap, to tell a corrupt stream from a short file.
std::vector<uint8_t> gzip_header(const std::vector<uint8_t>& packed, const std::string& path) {
    std::vector<uint8_t> hdr =
        deflux::detail::inflate_prefix(packed.data(), packed.size(), vadrel::zlib::gzip, kHeaderNbytes);
    if (hdr.size() < kHeaderNbytes) {
        deflux::detail::inflate(packed.data(), packed.size(), vadrel::zlib::gzip, kHeaderNbytes);
        throw std::runtime_error(too_short(path));
    }
    return hdr;
}

// A plain file may carry bytes past its data, which the reader skips
// unread. A compressed one gets this much room past what its header needs,
// at the same cost as the data; a stream holding more is refused, because
// only decoding all of it checks its CRC, and that is what a gzip bomb
// costs.
constexpr uint64_t kTrailingRoom = uint64_t(1) << 20;

// No deflate stream expands its input more than 1032 times (two bits per
// 258-byte match), so a header that needs more cannot be satisfied.
constexpr uint64_t kMaxInflateRatio = 1032;

// The decoded content of a compressed file, never more than its header
// leaves room for.
std::vector<uint8_t> inflate_for(const std::vector<uint8_t>& packed, const HeaderInfo& info,
                                 const std::string& path) {
    const uint64_t needed = bytes_needed(info);
    if (static_cast<unsigned __int128>(needed) >
        static_cast<unsigned __int128>(packed.size()) * kMaxInflateRatio)
        throw std::runtime_error(kTruncated);
    const uint64_t limit = needed + kTrailingRoom;
    try {
        return deflux::detail::inflate(packed.data(), packed.size(), vadrel::zlib::gzip, limit);
    } catch (const std::runtime_error& e) {
        // The decoder's two failures differ in text only; a stream past the
        // limit is named for the header it contradicts.
        if (std::strncmp(e.what(), "gzip stream inflates to more than", 33) != 0) throw;
        throw std::runtime_error("NIfTI gzip stream decodes to more than its header describes (" +
                                 std::to_string(needed) + " bytes, with room for " +
                                 std::to_string(kTrailingRoom) + " more): " + path);
    }
}

// The record keeps signs per canonical axis; the copy wants them per file axis.
AxisMap file_axis_signs(const NiftiImage& image) {
    AxisMap signs{};
    for (int a = 0; a < 3; ++a) signs[a] = image.flip[image.perm[a]];
    return signs;
}

}  // namespace

NiftiImage load_nifti_ras(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open file: " + path);
    // A directory opens like a file but has no size to read.
    std::error_code ec;
    const uintmax_t file_size = std::filesystem::file_size(path, ec);
    if (ec || file_size > SIZE_MAX) throw std::runtime_error("failed to read file: " + path);
    if (file_size < 2) throw std::runtime_error(too_short(path));
    const std::vector<uint8_t> head =
        read_at(in, 0, std::min<uint64_t>(file_size, kHeaderNbytes), path);

    // `content` holds what the voxel pointer points into: the decoded
    // stream of a compressed file, only the voxel bytes of a plain one.
    HeaderInfo info;
    std::vector<uint8_t> content;
    const uint8_t* voxels = nullptr;
    uint64_t wanted = file_size;  // for the message when memory runs out
    try {
        if (head[0] == 0x1F && head[1] == 0x8B) {
            const std::vector<uint8_t> packed = read_at(in, 0, file_size, path);
            in.close();
            info = decode_header(gzip_header(packed, path).data(), path);
            wanted = bytes_needed(info);
            content = inflate_for(packed, info, path);
            check_data_fit(info, content.size());
            voxels = content.data() + info.offset;
        } else {
            if (file_size < kHeaderNbytes) throw std::runtime_error(too_short(path));
            info = decode_header(head.data(), path);
            check_data_fit(info, file_size);
            wanted = info.count * info.elem;
            content = read_at(in, info.offset, info.count * info.elem, path);
            voxels = content.data();
        }
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("not enough memory to read the NIfTI data (" + std::to_string(wanted) +
                                 " bytes): " + path);
    }

    NiftiImage image;
    image.affine = info.affine;
    const Extents& n = info.n;
    AxisMap signs{};
    axes_to_canonical(image.affine, image.perm, signs);
    try {
        // The copy refills vol.data within this capacity.
        image.vol.data.reserve(static_cast<size_t>(info.count));
        advise_huge_pages(image.vol.data.data(), static_cast<size_t>(info.count) * sizeof(float));
        voxels_to_canonical(info.datatype, voxels, info.count, n, image.perm, signs, image.vol);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("not enough memory for the image's " + std::to_string(info.count) +
                                 " voxels as floats (" + std::to_string(info.count * sizeof(float)) +
                                 " bytes): " + path);
    }
    std::vector<uint8_t>().swap(content);
    apply_scaling(info.scl_slope, info.scl_inter, image.vol);

    image.ras_affine = canonicalize_affine(image.affine, image.perm, signs, n);
    image.spacing = {std::fabs(image.ras_affine[0]), std::fabs(image.ras_affine[5]),
                     std::fabs(image.ras_affine[10])};
    for (int a = 0; a < 3; ++a) image.flip[image.perm[a]] = signs[a];
    image.orig_shape = n;
    image.datatype = info.datatype;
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
