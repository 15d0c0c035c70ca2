// NIfTI-1 file I/O: single-file images (.nii, plain or gzip-compressed) in
// and out of the canonical (RAS) voxel orientation.
//
// Reading: little-endian files with the standard 348-byte header and the
// voxel data in the same file; 3-D (or 4-D with one volume); element types
// uint8, int8, uint16, int16, uint32, int32, float32, float64. gzip is
// recognised by the first two bytes (1F 8B), never by the file name, and all
// concatenated members are decoded. The declared affine is the sform when
// sform_code > 0, else the quaternion form when qform_code > 0, else
// diag(pixdim[1..3]) with zero translation; the one in use must be finite
// and non-singular, whatever the others hold. Intensities are scaled by
// scl_slope/scl_inter unless the slope is 0 or not finite (no scaling) or
// the pair is (1, 0).
//
// Memory follows what the header describes, not what the file claims or
// expands to: the header is judged before any data are read or decoded, a
// plain file is read only where its header and voxels lie (bytes after them
// are skipped), and a compressed stream is decoded up to what the header
// needs plus 1 MiB, a stream holding more being refused.
//
// Writing: the results computed on the canonical grid of an image read here
// go back into that image's own grid, with the declared affine as sform
// (code 2, qform code 0) and voxels from byte 352. Paths ending in ".gz" or
// ".GZ" are written gzip-compressed (level 6, DEFLUX_LEVEL overrides) by
// the parallel compressor; every other ending, ".Gz" included, writes a plain
// file.
//
// Failures are std::runtime_error with the reason; the reader never reads
// outside the file content, whatever the header says. No global state: calls
// on different files may run concurrently (compression uses worker threads
// internally).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/orient.h"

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
};

NiftiImage load_nifti_ras(const std::string& path);

// `labels`: one byte per voxel of image.vol's grid (nz*ny*nx, x fastest).
// Writes a 3-D uint8 file with image.orig_shape.
void save_nifti_labels(const std::string& path, const NiftiImage& image, const uint8_t* labels);

// `tpm`: n_classes canonical float volumes one after another. Writes a 4-D
// float32 file, the class being the fourth dimension.
void save_nifti_tpm(const std::string& path, const NiftiImage& image, const float* tpm,
                    int64_t n_classes);

}  // namespace korv
