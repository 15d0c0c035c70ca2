// NIfTI file I/O: images in and out of the canonical (RAS) voxel
// orientation, and in their own voxel order for callers that keep it.
//
// Reading: NIfTI-1 and NIfTI-2, written in either byte order, as single
// files (.nii) or as header/image pairs (.hdr + .img, magic "ni1"/"ni2",
// given by either name, each part plain or gzip-compressed); 3-D, or one
// chosen volume of a 4-D (up to 7-D) file, volumes counted over dim[4..7]
// with the first fastest; element types uint8, int8, uint16, int16, uint32,
// int32, float32, float64. gzip is recognised by the first two bytes
// (1F 8B), never by the file name, and all concatenated members are
// decoded. The declared affine is the sform when sform_code > 0, else the
// quaternion form when qform_code > 0, else diag(pixdim[1..3]) with zero
// translation; the one in use must be finite and non-singular, whatever the
// others hold. Intensities are scaled by scl_slope/scl_inter unless the
// slope is 0 or not finite (no scaling) or the pair is (1, 0). Analyze 7.5
// (no magic), complex, RGB and 64-bit integer files are refused with a
// message naming what they are.
//
// Memory follows what the header describes, not what the file claims or
// expands to: the header is judged before any data are read or decoded, a
// plain file is read only where the chosen volume lies, and a compressed
// stream is decoded up to the chosen volume's end: the whole stream, up to
// what the header needs plus 1 MiB (a stream holding more is refused), when
// that volume is the last, else only the prefix that holds it.
//
// Writing: NIfTI-1 single files, voxels from byte 352. Results computed on
// the canonical grid of an image read here go back into that image's own
// grid and carry its space: sform and qform with their codes, pixdim,
// units and description (NiftiSpace). A record made by hand, without a
// space read from a file, gets its affine as sform (code 2, qform code 0)
// and column lengths as pixdim. Paths ending in ".gz" or ".GZ" are written
// gzip-compressed (level 6, DEFLUX_LEVEL overrides) by the parallel
// compressor; every other ending, ".Gz" included, writes a plain file;
// nifti_output_problem() tells the endings a front end should accept.
//
// Failures are std::runtime_error with the reason; the reader never reads
// outside the file content, whatever the header says. No global state: calls
// on different files may run concurrently (compression uses worker threads
// internally).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/nifti/nifti_space.h"
#include "core/image/orient.h"

namespace korv {

struct NiftiImage {
    Volume vol;                    // canonical voxels, float, after scaling
    Affine affine{};               // declared by the file, file voxel order
    Affine ras_affine{};           // of the canonical grid
    std::array<float, 3> spacing{};  // |ras_affine| diagonal, canonical (x, y, z), mm
    AxisMap perm{};                // per file axis: canonical axis it runs along
    AxisMap flip{};                // per CANONICAL axis: sign of the file axis mapped to it
    Extents orig_shape{};          // dim[1], dim[2], dim[3]
    int32_t datatype = 0;          // NIfTI datatype code of the file
    NiftiSpace space;              // the file's, for the writers
    int64_t volumes = 1;           // volumes in the file
    int64_t volume = 0;            // the one read
};

// Volume 0 of a 4-D file, or the 3-D file.
NiftiImage load_nifti_ras(const std::string& path);
// Volume `volume` (0-based) of a file of any dimension; a volume that does
// not exist is refused with the count the file has.
NiftiImage load_nifti_ras(const std::string& path, int64_t volume);

// A file as it stands: one volume in the file's voxel order (first index
// fastest) and datatype, converted to host byte order, not scaled.
struct NiftiFile {
    std::string format;            // "NIfTI-1", "NIfTI-2", with " pair" for .hdr/.img
    bool big_endian = false;
    std::string data_path;         // where the voxels are: the file, or the pair's .img
    std::vector<int64_t> dims;     // dim[1..dim[0]]
    int64_t volumes = 1, volume = 0;
    int32_t datatype = 0;
    double scl_slope = 0.0, scl_inter = 0.0;
    Affine affine{};               // declared, as load_nifti_ras reads it
    NiftiSpace space;
    std::vector<uint8_t> voxels;   // dims[0]*dims[1]*dims[2] elements; empty from read_nifti_header
};
NiftiFile read_nifti_volume(const std::string& path, int64_t volume);
// The header alone (with the checks of the header, none of the data).
NiftiFile read_nifti_header(const std::string& path);

// Name of a NIfTI datatype code: "uint8", "int16", "float32", "complex64",
// "RGB24 colour", ...; "unknown" for codes the standard does not define.
const char* nifti_datatype_name(int32_t datatype);

// Whether scl_slope/scl_inter change the stored values: the slope is finite
// and not 0, and the pair is not (1, 0).
bool nifti_scaling_applies(double slope, double inter);

// Why a path cannot be written by these writers as the caller means it, or
// empty: names must end in ".nii" (any case), plain, or ".nii.gz" with
// ".gz" or ".GZ", compressed.
std::string nifti_output_problem(const std::string& path);

// Writes `voxels` (file order, first index fastest, host byte order) as a
// NIfTI-1 file with extents `dims` (1 to 7 of them, each 0..32767),
// datatype code `datatype` (2, 4, 8, 16, 64, 256, 512, 768) and `space`.
// `scaling` goes into scl_slope/scl_inter: readers see slope * stored +
// inter (the default, 0 and 0, means no scaling).
// `written`, when given, sees every byte that goes into the file, in order
// (compressed when the file is), so that a caller can digest what it wrote
// without reading the file back.
struct NiftiScaling {
    double slope = 0.0;
    double inter = 0.0;
};
using WrittenBytes = std::function<void(const uint8_t* data, size_t n_bytes)>;
void save_nifti_array(const std::string& path, const void* voxels, const std::vector<int64_t>& dims,
                      int32_t datatype, const NiftiSpace& space, const NiftiScaling& scaling = NiftiScaling(),
                      const WrittenBytes& written = {});

// A NIfTI-1 file assembled in memory, for writers that fill the voxels
// themselves: the header of `dims`, `datatype` and `space` (as
// save_nifti_array writes them), then the zero-filled voxel area in file
// order, first index fastest. The voxel area of a float file is aligned for
// floats.
class NiftiFileImage {
public:
    NiftiFileImage(const std::vector<int64_t>& dims, int32_t datatype, const NiftiSpace& space);
    uint8_t* voxels();
    const uint8_t* voxels() const;
    // gzip when the name ends in .gz; `written` as for save_nifti_array.
    void save(const std::string& path, const WrittenBytes& written = {}) const;

private:
    std::vector<uint8_t> bytes_;
};

// The space the writers give a result on `image`'s grid: the file's own when
// it was read from one, else one made from image.affine.
NiftiSpace written_space(const NiftiImage& image);

// `labels`: one byte per voxel of image.vol's grid (nz*ny*nx, x fastest).
// Writes a 3-D uint8 file with image.orig_shape.
void save_nifti_labels(const std::string& path, const NiftiImage& image, const uint8_t* labels);

// `tpm`: n_classes canonical float volumes one after another. Writes a 4-D
// float32 file, the class being the fourth dimension.
void save_nifti_tpm(const std::string& path, const NiftiImage& image, const float* tpm,
                    int64_t n_classes);

}  // namespace korv
