// NIfTI headers as the reader sees them: what kind of file the first bytes
// belong to (NIfTI-1 or NIfTI-2, either byte order, single file or the
// header of a .hdr/.img pair), the affine they declare, and where the voxels
// of the chosen volume lie and how many bytes they need. Everything here
// looks at the header alone, so a compressed file can be judged before its
// data are decoded.
//
// Failures are std::runtime_error with the reason and, where the reader's
// messages carry it, the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/nifti/nifti_space.h"
#include "core/image/orient.h"

namespace korv {
namespace nifti {

constexpr size_t kHeaderNbytes = 348;   // NIfTI-1 (and Analyze 7.5)
constexpr size_t kHeader2Nbytes = 540;  // NIfTI-2
constexpr uint64_t kDataOffset = 352;   // NIfTI-1 header + 4-byte extension flag
constexpr uint64_t kDataOffset2 = 544;  // the same for NIfTI-2

// NIfTI-1 header byte offsets (the writers' layout too).
constexpr size_t kSizeofHdr = 0, kDim = 40, kDatatype = 70, kBitpix = 72, kPixdim = 76,
                 kVoxOffset = 108, kSclSlope = 112, kSclInter = 116, kXyztUnits = 123,
                 kDescrip = 148, kQformCode = 252, kSformCode = 254, kQuatern = 256,
                 kQoffset = 268, kSrow = 280, kMagic = 344;

extern const char* const kTruncated;  // "NIfTI file truncated: data extends past EOF"

// Header version and byte order from the first four bytes (sizeof_hdr); the
// others are refused with a message naming what the file looks like.
// `head` holds min(file, 540) bytes, at least 4.
struct Identity {
    int version = 1;       // 1 or 2
    bool swapped = false;  // written in the other byte order
    size_t nbytes = kHeaderNbytes;
};
Identity identify(const uint8_t* head, size_t head_nbytes, const std::string& path);

// What a header that passed decode_header says about the file's content.
// Offsets count from the start of the content that holds the voxels: the
// file itself, or the .img file of a pair.
struct HeaderInfo {
    Identity id;
    bool pair = false;       // magic "ni1"/"ni2": voxels in a separate .img file
    Extents n{};             // dim[1..3], each at least 1
    std::vector<int64_t> dims;  // dim[1..dim[0]]
    int64_t volumes = 1;     // product of dim[4..dim[0]] (values below 1 count as 1), saturated
    int64_t volume = 0;      // the chosen one, 0 <= volume < volumes
    uint64_t count = 0;      // voxels of one volume (saturated; only used once the data fit)
    uint64_t offset = 0;     // content offset of the chosen volume; UINT64_MAX when unusable
    int32_t datatype = 0;
    uint64_t elem = 0;       // bytes per element of the datatype, 0 when unsupported
    // Content size each check asks for, saturated at UINT64_MAX: the end of
    // the chosen volume counted with bitpix/8, and with the element size.
    uint64_t bitpix_end = 0;
    uint64_t data_end = 0;
    bool last_volume = true;  // nothing of the data follows the chosen volume
    Affine affine{};         // the declared affine, checked usable
    double scl_slope = 0.0, scl_inter = 0.0;
    NiftiSpace space;        // the header's spatial fields, for writing results back
};

// Checks the header's magic, dimensions, volume and declared affine, in
// this order, and computes the data layout of `volume`. `hdr` holds
// id.nbytes bytes. A pair's magic ("ni1") means separate voxels only when
// `pair_named` (the file is named as a pair's .hdr); otherwise the voxels
// follow the header in the same file, as for "n+1".
HeaderInfo decode_header(const uint8_t* hdr, const Identity& id, int64_t volume, const std::string& path,
                         bool pair_named);

// The size checks against content of `size` bytes: the data counted with
// bitpix/8, the datatype, then the data counted with the element size.
void check_data_fit(const HeaderInfo& info, uint64_t size);

// Bytes of content the reader needs to run check_data_fit and copy the data.
inline uint64_t bytes_needed(const HeaderInfo& info) {
    return info.bitpix_end > info.data_end ? info.bitpix_end : info.data_end;
}

// Name of a NIfTI datatype code ("int16", "complex64", "RGB24", ...), or
// "unknown".
const char* datatype_name(int32_t datatype);

// Bytes per element of a datatype the reader and writers support, 0 for any
// other code.
uint64_t element_nbytes(int32_t datatype);

}  // namespace nifti
}  // namespace korv
