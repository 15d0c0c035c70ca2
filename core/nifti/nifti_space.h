// The spatial fields of a NIfTI header: where a file's voxels lie in the
// world. The reader fills them from the header; the writers copy them into
// every result.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/image/orient.h"

namespace korv {

// Where a file's voxels lie in the world, as its header says it: what a
// written result copies so that it overlays its input in every viewer and
// stays in the same named space (an MNI-space input, code 4, gives code 4).
struct NiftiSpace {
    bool known = false;              // false: nothing read; writers use the image's affine
    int16_t sform_code = 0, qform_code = 0;
    std::array<double, 12> srow{};   // rows 0..2 of the sform
    std::array<double, 3> quatern{}, qoffset{};
    double qfac = 1.0;               // pixdim[0]
    std::array<double, 3> pixdim{};  // pixdim[1..3]
    uint8_t xyzt_units = 0;
    std::string descrip;             // at most 79 bytes are stored
};

// The two forms of a space as affines (0-based voxel to world, row-major):
// the sform rows, and the quaternion form of the NIfTI standard. Either is
// returned whatever its code says.
Affine nifti_sform(const NiftiSpace& space);
Affine nifti_qform(const NiftiSpace& space);

// The space of a grid with affine `affine` in the world of `like`: the
// affine as sform with like's sform code (else its qform code, else 2),
// no qform, column lengths as pixdim, like's units and description.
NiftiSpace nifti_space_for(const Affine& affine, const NiftiSpace& like = NiftiSpace());

}  // namespace korv
