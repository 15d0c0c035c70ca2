// The NIfTI-1 header as the reader sees it: what kind of file the first 348
// bytes belong to, the affine they declare, and where the voxel data lie and
// how many bytes they need. Everything here looks at the header alone, so a
// compressed file can be judged before its data are decoded.
//
// Failures are std::runtime_error with the reason and, where the reader's
// messages carry it, the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/orient.h"

namespace korv {
namespace nifti {

constexpr size_t kHeaderNbytes = 348;
constexpr uint64_t kDataOffset = 352;  // header + 4-byte extension flag

// Header byte offsets.
constexpr size_t kSizeofHdr = 0, kDim = 40, kDatatype = 70, kBitpix = 72, kPixdim = 76,
                 kVoxOffset = 108, kSclSlope = 112, kSclInter = 116, kQformCode = 252,
                 kSformCode = 254, kQuatern = 256, kQoffset = 268, kSrow = 280, kMagic = 344;

extern const char* const kTruncated;  // "NIfTI file truncated: data extends past EOF"

// What a header that passed decode_header says about the file's content.
struct HeaderInfo {
    Extents n{};           // dim[1..3], each at least 1
    uint64_t count = 0;    // voxels, below 2^45
    uint64_t offset = 0;   // data offset, 352 for a stored 0; UINT64_MAX when unusable
    int32_t datatype = 0;
    uint64_t elem = 0;     // bytes per element of the datatype, 0 when unsupported
    // Content size each check asks for, saturated at UINT64_MAX: the data
    // counted with bitpix/8, and with the element size of the datatype.
    uint64_t bitpix_end = 0;
    uint64_t data_end = 0;
    Affine affine{};       // the declared affine, checked usable
    float scl_slope = 0.0f, scl_inter = 0.0f;
};

// Checks the header's identity, dimensions and declared affine, in this
// order, and computes the data layout. `hdr` holds kHeaderNbytes bytes.
HeaderInfo decode_header(const uint8_t* hdr, const std::string& path);

// The size checks against content of `size` bytes: the data counted with
// bitpix/8, the datatype, then the data counted with the element size.
void check_data_fit(const HeaderInfo& info, uint64_t size);

// Bytes of content the reader needs to run check_data_fit and copy the data.
inline uint64_t bytes_needed(const HeaderInfo& info) {
    return info.bitpix_end > info.data_end ? info.bitpix_end : info.data_end;
}

}  // namespace nifti
}  // namespace korv
