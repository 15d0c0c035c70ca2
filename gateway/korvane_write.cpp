// Host function korvane_write: a host array into a NIfTI-1 file, placed in
// space by an affine or by the header of a reference file.
//
//   korvane_write(path, vol, affine)          % 3x4 or 4x4, as korvane takes
//   korvane_write(path, vol, reference_path)  % the reference's space
//
// The voxels are stored as they are, in the array's order (first index
// fastest) and element type. Errors reach the host only through
// mexErrMsgIdAndTxt, called at the very top once every local of the call has
// been destroyed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/base/input_error.h"
#include "core/nifti/nifti_io.h"
#include "core/options/option_checks.h"
#include "core/files/temporary_file.h"
#include "core/files/same_file.h"
#include "gateway/host_arrays.h"
#include "gateway/host_call.h"
#include "mex.h"

namespace korv {
namespace {

const char kUsage[] =
    "Usage: korvane_write(path, vol, affine)\n"
    "       korvane_write(path, vol, reference_path)\n"
    "See `help korvane_write` for details.";

PendingMessage g_pending;

// NIfTI datatype code of a host class; logical is stored as uint8.
int32_t datatype_of(const mxArray* vol) {
    refuse_sparse(vol, "korvane_write:vol", "vol");
    if (mxIsComplex(vol)) throw HostError("korvane_write:vol", "vol must be real (complex data are not written)");
    switch (mxGetClassID(vol)) {
        case mxUINT8_CLASS: case mxLOGICAL_CLASS: return 2;
        case mxINT8_CLASS: return 256;
        case mxINT16_CLASS: return 4;
        case mxUINT16_CLASS: return 512;
        case mxINT32_CLASS: return 8;
        case mxUINT32_CLASS: return 768;
        case mxSINGLE_CLASS: return 16;
        case mxDOUBLE_CLASS: return 64;
        default:
            throw HostError("korvane_write:vol",
                            std::string("vol of class ") + mxGetClassName(vol) +
                                " is not written (use uint8, int8, int16, uint16, int32, uint32, single, "
                                "double or logical)");
    }
}

Affine affine_of(const mxArray* array) {
    refuse_sparse(array, "korvane_write:affine", "affine");
    if (mxIsComplex(array) || !(mxIsDouble(array) || mxIsSingle(array)) || mxGetNumberOfDimensions(array) != 2)
        throw HostError("korvane_write:affine", "affine must be a real 3x4 or 4x4 single or double matrix");
    const mwSize* dims = mxGetDimensions(array);
    const size_t rows = dims[0], cols = dims[1];
    if (!((rows == 3 || rows == 4) && cols == 4))
        throw HostError("korvane_write:affine", "affine must be 3x4 or 4x4 (got " + std::to_string(rows) + "x" +
                                                    std::to_string(cols) + ")");
    Affine a{};
    a[15] = 1.0f;
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < 4; ++c)
            a[4 * r + c] = mxIsDouble(array) ? static_cast<float>(mxGetPr(array)[r + rows * c])
                                             : static_cast<const float*>(mxGetData(array))[r + rows * c];
    try {
        check_affine(a);
    } catch (const InputError& e) {
        throw HostError("korvane_write:affine", e.what());
    }
    return a;
}

std::string extents_text(const std::vector<int64_t>& dims) {
    std::string s;
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? "x" : "") + std::to_string(dims[i]);
    return s;
}

bool run_call(int nlhs, int nrhs, const mxArray* prhs[]) {
    try {
        if (nrhs != 3 || nlhs > 0) throw HostError("korvane_write:nrhs", kUsage);
        const std::string path = nonempty_text(prhs[0], "korvane_write:path", "path");
        // Refused before anything is read or built.
        if (const std::string problem = nifti_output_problem(path); !problem.empty())
            throw HostError("korvane_write:path", problem);
        const mxArray* vol = prhs[1];
        const int32_t datatype = datatype_of(vol);
        const mwSize ndim = mxGetNumberOfDimensions(vol);
        if (ndim > 7) throw HostError("korvane_write:vol", "vol has more than 7 dimensions");
        std::vector<int64_t> dims(mxGetDimensions(vol), mxGetDimensions(vol) + ndim);
        for (int64_t d : dims) {
            // korvane_read refuses a file without voxels: none is written.
            if (d == 0) throw HostError("korvane_write:vol", "vol is " + extents_text(dims) + ": it has no voxels");
            if (d > 32767)
                throw HostError("korvane_write:vol", "vol is " + extents_text(dims) +
                                                         "; NIfTI-1 extents are at most 32767");
        }

        NiftiSpace space;
        if (mxIsChar(prhs[2])) {
            const std::string reference = nonempty_text(prhs[2], "korvane_write:reference", "reference path");
            NiftiFile ref;
            try {
                ref = read_nifti_header(reference);
            } catch (const std::exception& e) {
                throw HostError("korvane_write:reference", e.what());
            }
            // The labels of an image written over the image itself: the
            // command line refuses the same mistake.
            for (const std::string& source : {reference, ref.data_path})
                if (same_file(path, source))
                    throw HostError("korvane_write:path", "output " + path + " is the reference file " + reference +
                                                              "; refusing to overwrite it");
            // A grid of other extents would be placed by a header meant for
            // another image.
            std::vector<int64_t> first(dims);
            first.resize(3, 1);
            const std::vector<int64_t> theirs(ref.dims.begin(), ref.dims.begin() + 3);
            if (first != theirs)
                throw HostError("korvane_write:reference", "vol is " + extents_text(dims) + " but the grid of " +
                                                               reference + " is " + extents_text(theirs));
            space = ref.space;
        } else {
            space = nifti_space_for(affine_of(prhs[2]));
            space.xyzt_units = 2;  // the affine is in millimetres
        }
        // A write that fails (a full disk, say) leaves the old file whole.
        write_atomically(path, [&](const std::string& tmp) { save_nifti_array(tmp, mxGetData(vol), dims, datatype, space); });
        return true;
    } catch (const HostError& e) {
        g_pending.record(e.id(), e.what());
    } catch (const std::bad_alloc&) {
        g_pending.record("korvane_write:memory", "not enough memory to build the file image");
    } catch (const std::exception& e) {
        g_pending.record("korvane_write:file", e.what());
    }
    return false;
}

}  // namespace
}  // namespace korv

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)plhs;
    if (!korv::run_call(nlhs, nrhs, prhs)) mexErrMsgIdAndTxt(korv::g_pending.id, "%s", korv::g_pending.message);
}
