// Host function korvane_read: a NIfTI file into the host, in the file's own
// voxel order and element type, with the affine korvane takes and the header
// fields a user needs.
//
//   [img, affine, info] = korvane_read(path)
//   [img, affine, info] = korvane_read(path, volume)     % 1-based, 4-D files
//
// Errors reach the host only through mexErrMsgIdAndTxt, called at the very
// top once every local of the call has been destroyed (the host unwinds past
// this module without running destructors); a warning is deferred the same
// way, since the host may be set to turn warnings into errors.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/nifti/nifti_io.h"
#include "gateway/host_arrays.h"
#include "gateway/host_call.h"
#include "mex.h"

namespace korv {
namespace {

const char kUsage[] =
    "Usage: [img, affine, info] = korvane_read(path, [volume])\n"
    "See `help korvane_read` for details.";

PendingMessage g_error, g_warning;

// A 1-based volume number: a real, finite, whole number of at least 1.
int64_t volume_of(const mxArray* array) {
    const char* problem = "volume must be a whole number of at least 1 (volumes count from 1)";
    refuse_sparse(array, "korvane_read:volume", "volume");
    if (!(mxIsNumeric(array) && !mxIsComplex(array) && mxGetNumberOfElements(array) == 1))
        throw HostError("korvane_read:volume", problem);
    const double v = mxGetScalar(array);
    if (!(std::isfinite(v) && v >= 1.0 && v == std::floor(v) && v < 9.2e18))
        throw HostError("korvane_read:volume", problem);
    return static_cast<int64_t>(v) - 1;
}

mxClassID class_of(int32_t datatype) {
    switch (datatype) {
        case 2: return mxUINT8_CLASS;
        case 256: return mxINT8_CLASS;
        case 4: return mxINT16_CLASS;
        case 512: return mxUINT16_CLASS;
        case 8: return mxINT32_CLASS;
        case 768: return mxUINT32_CLASS;
        case 16: return mxSINGLE_CLASS;
        default: return mxDOUBLE_CLASS;  // 64: float64
    }
}

// Scaled values in single precision for elements that single holds exactly
// (8- and 16-bit integers, float32), computed as korvane-seg's reader does
// (v * slope + inter in single), so that the same file segments alike
// through either front end; double for 32-bit integers and float64.
template <class T>
void scale_into(const uint8_t* src, size_t count, double slope, double inter, mxArray* out) {
    if (mxGetClassID(out) == mxSINGLE_CLASS) {
        float* dst = static_cast<float*>(mxGetData(out));
        const float s = static_cast<float>(slope), b = static_cast<float>(inter);
        for (size_t i = 0; i < count; ++i) {
            T v;
            std::memcpy(&v, src + i * sizeof(T), sizeof v);
            dst[i] = static_cast<float>(v) * s + b;
        }
    } else {
        double* dst = mxGetPr(out);
        for (size_t i = 0; i < count; ++i) {
            T v;
            std::memcpy(&v, src + i * sizeof(T), sizeof v);
            dst[i] = static_cast<double>(v) * slope + inter;
        }
    }
}

mxArray* scaled_image(const NiftiFile& f, const mwSize* dims) {
    const bool small = f.datatype == 2 || f.datatype == 256 || f.datatype == 4 || f.datatype == 512 ||
                       f.datatype == 16;
    mxArray* out = mxCreateNumericArray(3, dims, small ? mxSINGLE_CLASS : mxDOUBLE_CLASS, mxREAL);
    const size_t count = dims[0] * dims[1] * dims[2];
    const uint8_t* src = f.voxels.data();
    switch (f.datatype) {
        case 2: scale_into<uint8_t>(src, count, f.scl_slope, f.scl_inter, out); break;
        case 256: scale_into<int8_t>(src, count, f.scl_slope, f.scl_inter, out); break;
        case 4: scale_into<int16_t>(src, count, f.scl_slope, f.scl_inter, out); break;
        case 512: scale_into<uint16_t>(src, count, f.scl_slope, f.scl_inter, out); break;
        case 8: scale_into<int32_t>(src, count, f.scl_slope, f.scl_inter, out); break;
        case 768: scale_into<uint32_t>(src, count, f.scl_slope, f.scl_inter, out); break;
        case 16: scale_into<float>(src, count, f.scl_slope, f.scl_inter, out); break;
        default: scale_into<double>(src, count, f.scl_slope, f.scl_inter, out); break;
    }
    return out;
}

mxArray* matrix_of(const Affine& a) {
    mxArray* m = mxCreateDoubleMatrix(4, 4, mxREAL);
    double* d = mxGetPr(m);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) d[r + 4 * c] = a[4 * r + c];
    return m;
}

mxArray* row_of(const std::vector<double>& values) {
    mxArray* m = mxCreateDoubleMatrix(1, values.size(), mxREAL);
    for (size_t i = 0; i < values.size(); ++i) mxGetPr(m)[i] = values[i];
    return m;
}

const char* spatial_unit(uint8_t xyzt_units) {
    switch (xyzt_units & 0x07) {
        case 1: return "meter";
        case 2: return "mm";
        case 3: return "micron";
        default: return "unknown";
    }
}

mxArray* info_of(const std::string& path, const NiftiFile& f, bool scaled, mxClassID cls) {
    const char* fields[] = {"filename",  "format",      "byte_order", "dims",        "volumes",
                            "volume",    "voxel_size",  "datatype",   "datatype_name", "class",
                            "scl_slope", "scl_inter",   "scaled",     "qform_code",  "sform_code",
                            "qform",     "sform",       "xyzt_units", "spatial_unit", "description"};
    mxArray* s = mxCreateStructMatrix(1, 1, sizeof fields / sizeof fields[0], fields);
    mxSetField(s, 0, "filename", mxCreateString(path.c_str()));
    mxSetField(s, 0, "format", mxCreateString(f.format.c_str()));
    mxSetField(s, 0, "byte_order", mxCreateString(f.big_endian ? "big-endian" : "little-endian"));
    mxSetField(s, 0, "dims", row_of(std::vector<double>(f.dims.begin(), f.dims.end())));
    mxSetField(s, 0, "volumes", mxCreateDoubleScalar(static_cast<double>(f.volumes)));
    mxSetField(s, 0, "volume", mxCreateDoubleScalar(static_cast<double>(f.volume + 1)));
    mxSetField(s, 0, "voxel_size", row_of({f.space.pixdim[0], f.space.pixdim[1], f.space.pixdim[2]}));
    mxSetField(s, 0, "datatype", mxCreateDoubleScalar(f.datatype));
    mxSetField(s, 0, "datatype_name", mxCreateString(nifti_datatype_name(f.datatype)));
    mxSetField(s, 0, "class", mxCreateString(cls == mxSINGLE_CLASS   ? "single"
                                             : cls == mxDOUBLE_CLASS ? "double"
                                             : cls == mxUINT8_CLASS  ? "uint8"
                                             : cls == mxINT8_CLASS   ? "int8"
                                             : cls == mxINT16_CLASS  ? "int16"
                                             : cls == mxUINT16_CLASS ? "uint16"
                                             : cls == mxINT32_CLASS  ? "int32"
                                                                     : "uint32"));
    mxSetField(s, 0, "scl_slope", mxCreateDoubleScalar(f.scl_slope));
    mxSetField(s, 0, "scl_inter", mxCreateDoubleScalar(f.scl_inter));
    mxSetField(s, 0, "scaled", mxCreateLogicalScalar(scaled));
    mxSetField(s, 0, "qform_code", mxCreateDoubleScalar(f.space.qform_code));
    mxSetField(s, 0, "sform_code", mxCreateDoubleScalar(f.space.sform_code));
    mxSetField(s, 0, "qform", matrix_of(nifti_qform(f.space)));
    mxSetField(s, 0, "sform", matrix_of(nifti_sform(f.space)));
    mxSetField(s, 0, "xyzt_units", mxCreateDoubleScalar(f.space.xyzt_units));
    mxSetField(s, 0, "spatial_unit", mxCreateString(spatial_unit(f.space.xyzt_units)));
    mxSetField(s, 0, "description", mxCreateString(f.space.descrip.c_str()));
    return s;
}

// Runs the call; returns false with g_error set when it must fail.
bool run_call(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    try {
        if (nrhs < 1 || nrhs > 2) throw HostError("korvane_read:nrhs", kUsage);
        if (nlhs > 3) throw HostError("korvane_read:nlhs", kUsage);
        const std::string path = nonempty_text(prhs[0], "korvane_read:path", "path");
        const bool chosen = nrhs == 2;
        const int64_t volume = chosen ? volume_of(prhs[1]) : 0;
        NiftiFile f;
        try {
            // The reader counts volumes from 0; the host user from 1, and is
            // told so in those terms.
            if (chosen) {
                const int64_t volumes = read_nifti_header(path).volumes;
                if (volume >= volumes)
                    throw HostError("korvane_read:volume",
                                    "volume " + std::to_string(volume + 1) + " does not exist: " + path + " has " +
                                        std::to_string(volumes) + (volumes == 1 ? " volume" : " volumes") +
                                        " (1 to " + std::to_string(volumes) + ")");
            }
            f = read_nifti_volume(path, volume);
        } catch (const HostError&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw HostError("korvane_read:memory", "not enough memory to read " + path);
        } catch (const std::exception& e) {
            // Some reader messages describe only the header; the user needs
            // to know which of their files it was.
            std::string message = e.what();
            if (message.find(path) == std::string::npos) message += ": " + path;
            throw HostError("korvane_read:file", message);
        }
        if (!chosen && f.volumes > 1)
            g_warning.record("korvane_read:volumes",
                        path + " has " + std::to_string(f.volumes) +
                            " volumes; read volume 1 (choose one with korvane_read(path, n))");
        const mwSize dims[3] = {static_cast<mwSize>(f.dims[0]), static_cast<mwSize>(f.dims[1]),
                                static_cast<mwSize>(f.dims[2])};
        const bool scaled = nifti_scaling_applies(f.scl_slope, f.scl_inter);
        mxArray* img = nullptr;
        if (scaled) {
            img = scaled_image(f, dims);
        } else {
            img = mxCreateNumericArray(3, dims, class_of(f.datatype), mxREAL);
            std::memcpy(mxGetData(img), f.voxels.data(), f.voxels.size());
        }
        std::vector<uint8_t>().swap(f.voxels);
        plhs[0] = img;
        if (nlhs > 1) plhs[1] = matrix_of(f.affine);
        if (nlhs > 2) plhs[2] = info_of(path, f, scaled, mxGetClassID(img));
        return true;
    } catch (const HostError& e) {
        g_error.record(e.id(), e.what());
    } catch (const std::exception& e) {
        g_error.record("korvane_read:file", e.what());
    }
    return false;
}

}  // namespace
}  // namespace korv

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    korv::g_error.set = korv::g_warning.set = false;
    const bool ok = korv::run_call(nlhs, plhs, nrhs, prhs);
    if (korv::g_warning.set) mexWarnMsgIdAndTxt(korv::g_warning.id, "%s", korv::g_warning.message);
    if (!ok) mexErrMsgIdAndTxt(korv::g_error.id, "%s", korv::g_error.message);
}
