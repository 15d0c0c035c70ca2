#include "core/nifti/nifti_io.h"

#include "core/base/huge_pages.h"
#include "core/nifti/nifti_header.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

#include "compression/deflux.hpp"
#include "core/files/deflux_env.h"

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

// A file written on a machine of the other byte order: every element of
// `elem` bytes reversed in place.
void swap_elements(uint8_t* p, uint64_t count, uint64_t elem) {
    if (elem < 2) return;
    const int64_t n = static_cast<int64_t>(count);
#pragma omp parallel for schedule(static) if (n > (int64_t(1) << 20))
    for (int64_t i = 0; i < n; ++i) std::reverse(p + i * elem, p + (i + 1) * elem);
}

// NIfTI leaves scaling off when the slope is 0; common writers store NaN
// for "no scaling", which must not turn every voxel into NaN.
void apply_scaling(double slope, double inter, Volume& vol) {
    if (!nifti_scaling_applies(slope, inter)) return;
    const float s = static_cast<float>(slope), b = static_cast<float>(inter);
    float* v = vol.data.data();
    const int64_t count = static_cast<int64_t>(vol.data.size());
#pragma omp parallel for schedule(static) if (count > (int64_t(1) << 20))
    for (int64_t i = 0; i < count; ++i) v[i] = v[i] * s + b;
}

// The system's reason for the last failed call, as a message tail.
std::string system_reason() { return errno ? std::string(": ") + std::strerror(errno) : std::string(); }

std::ofstream open_output(const std::string& path) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("failed to open file for writing: " + path + system_reason());
    return out;
}

void finish_output(std::ofstream& out, const std::string& path) {
    if (!out) throw std::runtime_error("failed to write file: " + path + system_reason());
    errno = 0;
    out.close();  // also reports what only fails at the final flush (a full disk)
    if (!out) throw std::runtime_error("failed to write file: " + path + system_reason());
}

void write_file_bytes(const std::string& path, const uint8_t* data, uint64_t n, const WrittenBytes& written) {
    if (written) written(data, static_cast<size_t>(n));
    std::ofstream out = open_output(path);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    finish_output(out, path);
}

// Level 6 unless DEFLUX_LEVEL says otherwise; the built-in encoder, so that
// a file's bytes do not depend on the system's zlib.
deflux::zlib::DeflateOptions gzip_options() {
    deflux::zlib::DeflateOptions options;
    options.format = deflux::zlib::gzip;
    options.level = deflux_level(6);
    options.threads = deflux_threads();
    options.coder = deflux::zlib::builtin;
    return options;
}

deflux::zlib::InflateOptions gunzip_options(uint64_t max_output) {
    deflux::zlib::InflateOptions options;
    options.format = deflux::zlib::gzip;
    options.threads = deflux_threads();
    options.max_output = max_output;
    return options;
}

bool wants_gzip(const std::string& path) {
    const size_t n = path.size();
    if (n < 3) return false;
    const std::string tail = path.substr(n - 3);
    return tail == ".gz" || tail == ".GZ";
}

bool ends_with_nocase(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        const char c = s[s.size() - tail.size() + i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != tail[i]) return false;
    }
    return true;
}

// A file produced piece by piece: its header, then `rows` rows of
// `row_bytes` each, made by `row` on demand (on the compressor's threads),
// or the bytes at `voxels` as they stand, so that no copy of the whole file
// is ever held.
struct StreamedFile {
    std::vector<uint8_t> header;
    uint64_t rows = 0;
    uint64_t row_bytes = 0;
    std::function<void(uint64_t row, uint8_t* dst)> row;
    const uint8_t* voxels = nullptr;

    uint64_t size() const { return header.size() + rows * row_bytes; }

    // Bytes [offset, offset + length) of the file into dst.
    void fill(uint64_t offset, uint64_t length, uint8_t* dst) const {
        uint64_t pos = offset;
        const uint64_t end = offset + length;
        if (pos < header.size()) {
            const uint64_t n = std::min<uint64_t>(end, header.size()) - pos;
            std::memcpy(dst, header.data() + pos, n);
            dst += n;
            pos += n;
        }
        if (voxels) {
            if (pos < end) std::memcpy(dst, voxels + (pos - header.size()), end - pos);
            return;
        }
        std::vector<uint8_t> partial;
        while (pos < end) {
            const uint64_t rel = pos - header.size();
            const uint64_t r = rel / row_bytes, within = rel % row_bytes;
            const uint64_t n = std::min(row_bytes - within, end - pos);
            if (n == row_bytes) {
                row(r, dst);
            } else {  // a row cut by a piece boundary
                partial.resize(row_bytes);
                row(r, partial.data());
                std::memcpy(dst, partial.data() + within, n);
            }
            dst += n;
            pos += n;
        }
    }
};

void write_streamed(const std::string& path, const StreamedFile& file, const WrittenBytes& written) {
    const uint64_t total = file.size();
    if (wants_gzip(path)) {
        const deflux::zlib::Producer produce = [&file](uint64_t offset, uint64_t length, uint8_t* dst) {
            file.fill(offset, length, dst);
        };
        const std::vector<uint8_t> packed =
            deflux::zlib::deflate(produce, total, gzip_options());
        write_file_bytes(path, packed.data(), packed.size(), written);
        return;
    }
    std::ofstream out = open_output(path);
    constexpr uint64_t kPiece = uint64_t(4) << 20;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(kPiece, total)));
    for (uint64_t off = 0; off < total && out; off += kPiece) {
        const uint64_t n = std::min(kPiece, total - off);
        file.fill(off, n, piece.data());
        if (written) written(piece.data(), static_cast<size_t>(n));
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    }
    finish_output(out, path);
}

void write_output(const std::string& path, const std::vector<uint8_t>& file_image, const WrittenBytes& written) {
    if (wants_gzip(path)) {
        const std::vector<uint8_t> packed =
            deflux::zlib::deflate(file_image.data(), file_image.size(), gzip_options());
        write_file_bytes(path, packed.data(), packed.size(), written);
    } else {
        write_file_bytes(path, file_image.data(), file_image.size(), written);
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

// A zero-filled NIfTI-1 file image for `dims` and `datatype`, its header
// written from `space`. Worked example: an oblique affine with 1 mm voxels,
// column 0 = (0.7071, 0.7071, 0), written without a space read from a file,
// stores pixdim[1] = 1.0 (the column length), not 0.7071.
std::vector<uint8_t> header_for(const std::vector<int64_t>& dims, int32_t datatype, const NiftiSpace& space,
                                uint64_t& voxel_bytes, const NiftiScaling& scaling = NiftiScaling()) {
    const uint64_t elem = nifti::element_nbytes(datatype);
    if (elem == 0) throw std::runtime_error("NIfTI datatype " + std::to_string(datatype) + " is not written");
    if (dims.empty() || dims.size() > 7)
        throw std::runtime_error("NIfTI-1 holds 1 to 7 dimensions, not " + std::to_string(dims.size()));
    // Seven extents of up to 32767 reach 2^105 voxels: the count is bounded
    // before each product, so it never wraps.
    constexpr uint64_t kMaxCount = uint64_t(1) << 56;
    uint64_t count = 1;
    for (int64_t d : dims) {
        if (d < 0 || d > 32767)
            throw std::runtime_error("extent " + std::to_string(d) + " does not fit a NIfTI-1 header (0..32767)");
        if (d > 0 && count > kMaxCount / static_cast<uint64_t>(d))
            throw std::runtime_error("NIfTI-1 image too large to write");
        count *= static_cast<uint64_t>(d);
    }
    voxel_bytes = count * elem;
    std::vector<uint8_t> header(kDataOffset, 0);
    uint8_t* hdr = header.data();
    put<int32_t>(hdr, kSizeofHdr, 348);
    const int16_t ndim = static_cast<int16_t>(std::max<size_t>(dims.size(), 3));
    put<int16_t>(hdr, kDim, ndim);
    for (int d = 1; d <= 7; ++d)
        put<int16_t>(hdr, kDim + 2 * d,
                     static_cast<int16_t>(d <= static_cast<int>(dims.size()) ? dims[d - 1] : 1));
    put<int16_t>(hdr, kDatatype, static_cast<int16_t>(datatype));
    put<int16_t>(hdr, kBitpix, static_cast<int16_t>(8 * elem));
    put<float>(hdr, kPixdim, static_cast<float>(space.qfac < 0.0 ? -1.0 : 1.0));
    for (int k = 0; k < 3; ++k) put<float>(hdr, kPixdim + 4 * (k + 1), static_cast<float>(space.pixdim[k]));
    for (int d = 4; d <= ndim; ++d) put<float>(hdr, kPixdim + 4 * d, 1.0f);
    put<float>(hdr, kVoxOffset, static_cast<float>(kDataOffset));
    put<float>(hdr, kSclSlope, static_cast<float>(scaling.slope));
    put<float>(hdr, kSclInter, static_cast<float>(scaling.inter));
    hdr[kXyztUnits] = space.xyzt_units;
    std::memcpy(hdr + kDescrip, space.descrip.data(), std::min<size_t>(space.descrip.size(), 79));
    put<int16_t>(hdr, kQformCode, space.qform_code);
    put<int16_t>(hdr, kSformCode, space.sform_code);
    for (int i = 0; i < 3; ++i) {
        put<float>(hdr, kQuatern + 4 * i, static_cast<float>(space.quatern[i]));
        put<float>(hdr, kQoffset + 4 * i, static_cast<float>(space.qoffset[i]));
    }
    for (int i = 0; i < 12; ++i) put<float>(hdr, kSrow + 4 * i, static_cast<float>(space.srow[i]));
    std::memcpy(hdr + kMagic, "n+1", 4);
    return header;
}

std::vector<uint8_t> file_image_for(const std::vector<int64_t>& dims, int32_t datatype,
                                    const NiftiSpace& space) {
    uint64_t voxel_bytes = 0;
    const std::vector<uint8_t> header = header_for(dims, datatype, space, voxel_bytes);
    std::vector<uint8_t> file_image;
    assign_zeroed(file_image, kDataOffset + voxel_bytes);
    std::memcpy(file_image.data(), header.data(), kDataOffset);
    return file_image;
}

// What the writers store for an image: the space read with it, else its
// declared affine in the unnamed "aligned" space.
NiftiSpace space_of_image(const NiftiImage& image) {
    return image.space.known ? image.space : nifti_space_for(image.affine);
}

// The record keeps signs per canonical axis; the copy wants them per file axis.
AxisMap file_axis_signs(const NiftiImage& image) {
    AxisMap signs{};
    for (int a = 0; a < 3; ++a) signs[a] = image.flip[image.perm[a]];
    return signs;
}

std::string too_short(const std::string& path, int version = 1) {
    return "file too short to contain a NIfTI-" + std::to_string(version) + " header: " + path;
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

// A plain file may carry bytes past its data, which the reader skips
// unread. A compressed one gets this much room past what its header needs,
// at the same cost as the data; a stream holding more is refused, because
// only decoding all of it checks its CRC, and that is what a gzip bomb
// costs.
constexpr uint64_t kTrailingRoom = uint64_t(1) << 20;

// No deflate stream expands its input more than 1032 times (two bits per
// 258-byte match), so a header that needs more cannot be satisfied.
constexpr uint64_t kMaxInflateRatio = 1032;

// One file of the image (the single file, or a part of a pair), opened:
// its size, and the whole compressed stream when it is one.
struct Part {
    std::string path;
    std::ifstream in;
    uint64_t size = 0;
    bool gz = false;
    std::vector<uint8_t> packed;
};

// A header alone is decoded from this much of a compressed file, so that
// reading the header of a large .nii.gz does not read all of it; a stream
// whose header lies further in (a long gzip name or comment) is read whole.
constexpr uint64_t kHeaderPackedNbytes = uint64_t(1) << 16;

void open_part(Part& part, const std::string& path, bool header_only = false) {
    part.path = path;
    part.in.open(path, std::ios::binary);
    if (!part.in) throw std::runtime_error("failed to open file: " + path);
    // A directory opens like a file but has no size to read.
    std::error_code ec;
    const uintmax_t file_size = std::filesystem::file_size(path, ec);
    if (ec || file_size > SIZE_MAX) throw std::runtime_error("failed to read file: " + path);
    part.size = file_size;
    if (part.size < 2) return;
    const std::vector<uint8_t> magic = read_at(part.in, 0, 2, path);
    part.gz = magic[0] == 0x1F && magic[1] == 0x8B;
    if (part.gz) {
        const uint64_t n = header_only ? std::min(part.size, kHeaderPackedNbytes) : part.size;
        part.packed = read_at(part.in, 0, n, path);
        if (!header_only) part.in.close();
    }
}

// The header's bytes and identity. A compressed header is decoded without
// the rest of the stream; a stream that ends (or breaks) before the header
// is decoded whole, which is then cheap, to tell a corrupt stream from a
// short file.
std::vector<uint8_t> read_header(Part& part, Identity& id) {
    const std::string& path = part.path;
    if (part.size < 2) throw std::runtime_error(too_short(path));
    std::vector<uint8_t> head;
    if (part.gz) {
        head = deflux::zlib::inflate_prefix(part.packed.data(), part.packed.size(), deflux::zlib::gzip,
                                              kHeader2Nbytes);
        if (head.size() < kHeader2Nbytes && part.packed.size() < part.size) {
            part.packed = read_at(part.in, 0, part.size, path);
            head = deflux::zlib::inflate_prefix(part.packed.data(), part.packed.size(), deflux::zlib::gzip,
                                                  kHeader2Nbytes);
        }
    } else {
        head = read_at(part.in, 0, std::min<uint64_t>(part.size, kHeader2Nbytes), path);
    }
    auto short_header = [&](int version) {
        if (part.gz) deflux::zlib::inflate(part.packed.data(), part.packed.size(), gunzip_options(kHeader2Nbytes));
        throw std::runtime_error(too_short(path, version));
    };
    if (head.size() < kHeaderNbytes) short_header(1);
    id = identify(head.data(), head.size(), path);
    if (head.size() < id.nbytes) short_header(id.version);
    return head;
}

// The decoded content of a compressed part, never more than its header
// leaves room for: the whole stream when the chosen volume is the last of
// the data, else only the prefix that holds it (later volumes are never
// decoded).
std::vector<uint8_t> inflate_for(const Part& part, const HeaderInfo& info) {
    const uint64_t needed = bytes_needed(info);
    const std::vector<uint8_t>& packed = part.packed;
    if (static_cast<unsigned __int128>(needed) >
        static_cast<unsigned __int128>(packed.size()) * kMaxInflateRatio)
        throw std::runtime_error(kTruncated);
    if (!info.last_volume)
        return deflux::zlib::inflate_prefix(packed.data(), packed.size(), deflux::zlib::gzip, needed);
    const uint64_t limit = needed + kTrailingRoom;
    try {
        return deflux::zlib::inflate(packed.data(), packed.size(), gunzip_options(limit));
    } catch (const std::runtime_error& e) {
        // The decoder's two failures differ in text only; a stream past the
        // limit is named for the header it contradicts.
        if (std::strncmp(e.what(), "gzip stream inflates to more than", 33) != 0) throw;
        throw std::runtime_error("NIfTI gzip stream decodes to more than its header describes (" +
                                 std::to_string(needed) + " bytes, with room for " +
                                 std::to_string(kTrailingRoom) + " more): " + part.path);
    }
}

// The other half of a .hdr/.img pair named by `path`, or empty when the
// name is not one of a pair's. The letter case of the given ending is kept
// first, then the other case and the other compression are tried.
std::string pair_partner(const std::string& path, bool want_header) {
    const char* ours = want_header ? "img" : "hdr";
    const char* theirs = want_header ? "hdr" : "img";
    for (const bool gz : {false, true}) {
        const std::string tail = std::string(".") + ours + (gz ? ".gz" : "");
        if (!ends_with_nocase(path, tail)) continue;
        const std::string base = path.substr(0, path.size() - tail.size());
        const bool upper = path[base.size() + 1] >= 'A' && path[base.size() + 1] <= 'Z';
        std::string lower = theirs, capital = theirs;
        for (char& c : capital) c = static_cast<char>(c - 'a' + 'A');
        for (const std::string& stem : {upper ? capital : lower, upper ? lower : capital})
            for (const char* z : {"", ".gz", ".GZ"}) {
                const std::string candidate = base + "." + stem + z;
                std::error_code ec;
                if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
            }
        return base + "." + (upper ? capital : lower);  // missing: named in the message
    }
    return {};
}

// Content holding the voxels of the chosen volume, from `begin`.
struct Voxels {
    HeaderInfo info;
    std::string format, data_path;
    std::vector<uint8_t> content;
    uint64_t begin = 0;
};

Voxels read_voxels(const std::string& path, int64_t volume, bool with_data) {
    // Given the .img of a pair, the header is read first from the .hdr.
    std::string header_path = path;
    const std::string hdr_of_img = pair_partner(path, true);
    std::error_code ec;
    if (!hdr_of_img.empty() && std::filesystem::is_regular_file(hdr_of_img, ec)) header_path = hdr_of_img;

    Voxels out;
    Part header;
    open_part(header, header_path, !with_data);
    Identity id;
    const std::vector<uint8_t> head = read_header(header, id);
    HeaderInfo& info = out.info;
    // "ni1" in a file not named as a pair's header: its voxels are read from
    // that file, as for "n+1".
    const bool hdr_named = !pair_partner(header_path, false).empty();
    info = decode_header(head.data(), id, volume, header_path, hdr_named);
    out.format = std::string("NIfTI-") + (id.version == 2 ? "2" : "1") + (info.pair ? " pair" : "");
    out.data_path = !info.pair ? header_path : path != header_path ? path : pair_partner(header_path, false);
    if (!with_data) return out;

    Part pair_data;
    Part* data = &header;
    if (info.pair) {
        try {
            open_part(pair_data, out.data_path);
        } catch (const std::runtime_error&) {
            throw std::runtime_error("the voxels of the .hdr/.img pair " + header_path + " should be in " +
                                     out.data_path + ", which cannot be read");
        }
        data = &pair_data;
    }
    uint64_t wanted = data->size;  // for the message when memory runs out
    try {
        if (data->gz) {
            wanted = bytes_needed(info);
            out.content = inflate_for(*data, info);
            check_data_fit(info, out.content.size());
            out.begin = info.offset;
        } else {
            check_data_fit(info, data->size);
            wanted = info.count * info.elem;
            out.content = read_at(data->in, info.offset, info.count * info.elem, data->path);
            out.begin = 0;
        }
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("not enough memory to read the NIfTI data (" + std::to_string(wanted) +
                                 " bytes): " + data->path);
    }
    if (id.swapped) swap_elements(out.content.data() + out.begin, info.count, info.elem);
    return out;
}

NiftiFile file_record(Voxels& v) {
    NiftiFile f;
    const HeaderInfo& info = v.info;
    f.format = v.format;
    f.big_endian = info.id.swapped;
    f.data_path = v.data_path;
    f.dims = info.dims;
    f.volumes = info.volumes;
    f.volume = info.volume;
    f.datatype = info.datatype;
    f.scl_slope = info.scl_slope;
    f.scl_inter = info.scl_inter;
    f.affine = info.affine;
    f.space = info.space;
    return f;
}

}  // namespace

bool nifti_scaling_applies(double slope, double inter) {
    return std::isfinite(slope) && slope != 0.0 && !(slope == 1.0 && inter == 0.0);
}

NiftiSpace nifti_space_for(const Affine& affine, const NiftiSpace& like) {
    NiftiSpace s;
    s.known = true;
    s.sform_code = like.known && like.sform_code > 0 ? like.sform_code
                   : like.known && like.qform_code > 0 ? like.qform_code
                                                       : int16_t(2);
    for (int i = 0; i < 12; ++i) s.srow[i] = affine[i];
    s.qfac = -1.0;
    for (int k = 0; k < 3; ++k) {
        const float len = std::sqrt((affine[k] * affine[k] + affine[4 + k] * affine[4 + k]) +
                                    affine[8 + k] * affine[8 + k]);
        s.pixdim[k] = len;
    }
    if (like.known) {
        s.xyzt_units = like.xyzt_units;
        s.descrip = like.descrip;
    }
    return s;
}

std::string nifti_output_problem(const std::string& path) {
    if (ends_with_nocase(path, ".nii")) return {};
    const size_t n = path.size();
    if (ends_with_nocase(path, ".nii.gz") && (path.compare(n - 3, 3, ".gz") == 0 || path.compare(n - 3, 3, ".GZ") == 0))
        return {};
    return "unknown output file type (the name must end in .nii or .nii.gz): " + path;
}

NiftiFile read_nifti_header(const std::string& path) {
    Voxels v = read_voxels(path, 0, false);
    return file_record(v);
}

NiftiFile read_nifti_volume(const std::string& path, int64_t volume) {
    Voxels v = read_voxels(path, volume, true);
    NiftiFile f = file_record(v);
    const uint64_t nbytes = v.info.count * v.info.elem;
    if (v.begin > 0) std::memmove(v.content.data(), v.content.data() + v.begin, nbytes);
    v.content.resize(nbytes);
    f.voxels = std::move(v.content);
    return f;
}

NiftiImage load_nifti_ras(const std::string& path) { return load_nifti_ras(path, 0); }

NiftiImage load_nifti_ras(const std::string& path, int64_t volume) {
    Voxels v = read_voxels(path, volume, true);
    const HeaderInfo& info = v.info;
    NiftiImage image;
    image.affine = info.affine;
    const Extents& n = info.n;
    AxisMap signs{};
    axes_to_canonical(image.affine, image.perm, signs);
    try {
        // The copy refills vol.data within this capacity.
        image.vol.data.reserve(static_cast<size_t>(info.count));
        advise_huge_pages(image.vol.data.data(), static_cast<size_t>(info.count) * sizeof(float));
        voxels_to_canonical(info.datatype, v.content.data() + v.begin, info.count, n, image.perm, signs,
                            image.vol);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("not enough memory for the image's " + std::to_string(info.count) +
                                 " voxels as floats (" + std::to_string(info.count * sizeof(float)) +
                                 " bytes): " + path);
    }
    std::vector<uint8_t>().swap(v.content);
    apply_scaling(info.scl_slope, info.scl_inter, image.vol);

    image.ras_affine = canonicalize_affine(image.affine, image.perm, signs, n);
    image.spacing = {std::fabs(image.ras_affine[0]), std::fabs(image.ras_affine[5]),
                     std::fabs(image.ras_affine[10])};
    for (int a = 0; a < 3; ++a) image.flip[image.perm[a]] = signs[a];
    image.orig_shape = n;
    image.datatype = info.datatype;
    image.space = info.space;
    image.volumes = info.volumes;
    image.volume = info.volume;
    return image;
}

void save_nifti_array(const std::string& path, const void* voxels, const std::vector<int64_t>& dims,
                      int32_t datatype, const NiftiSpace& space, const NiftiScaling& scaling,
                      const WrittenBytes& written) {
    StreamedFile file;
    uint64_t voxel_bytes = 0;
    file.header = header_for(dims, datatype, space, voxel_bytes, scaling);
    file.rows = 1;
    file.row_bytes = voxel_bytes;
    file.voxels = static_cast<const uint8_t*>(voxels);
    write_streamed(path, file, written);
}

void save_nifti_labels(const std::string& path, const NiftiImage& image, const uint8_t* labels) {
    check_image_record(image);
    const Extents& n = image.orig_shape;
    StreamedFile file;
    uint64_t voxel_bytes = 0;
    file.header = header_for({n[0], n[1], n[2]}, 2, space_of_image(image), voxel_bytes);
    if (voxel_bytes > 0) {
        const SourceRows rows(n, image.perm, file_axis_signs(image));
        file.rows = static_cast<uint64_t>(rows.rows());
        file.row_bytes = static_cast<uint64_t>(rows.row_length());
        file.row = [rows, labels](uint64_t r, uint8_t* dst) { rows.copy_bytes(labels, static_cast<int64_t>(r), dst); };
    }
    write_streamed(path, file, {});
}

void save_nifti_tpm(const std::string& path, const NiftiImage& image, const float* tpm,
                    int64_t n_classes) {
    check_image_record(image);
    if (n_classes < 0 || n_classes > 32767)
        throw std::runtime_error("class count out of range for NIfTI-1: " +
                                 std::to_string(n_classes));
    const Extents& n = image.orig_shape;
    const uint64_t canonical_count =
        static_cast<uint64_t>(image.vol.nz * image.vol.ny * image.vol.nx);
    StreamedFile file;
    uint64_t voxel_bytes = 0;
    file.header = header_for({n[0], n[1], n[2], n_classes}, 16, space_of_image(image), voxel_bytes);
    if (voxel_bytes > 0) {
        const SourceRows rows(n, image.perm, file_axis_signs(image));
        const uint64_t per_class = static_cast<uint64_t>(rows.rows());
        file.rows = per_class * static_cast<uint64_t>(n_classes);
        file.row_bytes = static_cast<uint64_t>(rows.row_length()) * sizeof(float);
        file.row = [rows, tpm, per_class, canonical_count](uint64_t r, uint8_t* dst) {
            rows.copy_bytes(tpm + (r / per_class) * canonical_count, static_cast<int64_t>(r % per_class), dst);
        };
    }
    write_streamed(path, file, {});
}

NiftiSpace written_space(const NiftiImage& image) { return space_of_image(image); }

NiftiFileImage::NiftiFileImage(const std::vector<int64_t>& dims, int32_t datatype, const NiftiSpace& space)
    : bytes_(file_image_for(dims, datatype, space)) {}

uint8_t* NiftiFileImage::voxels() { return bytes_.data() + kDataOffset; }

const uint8_t* NiftiFileImage::voxels() const { return bytes_.data() + kDataOffset; }

void NiftiFileImage::save(const std::string& path, const WrittenBytes& written) const {
    write_output(path, bytes_, written);
}

}  // namespace korv
