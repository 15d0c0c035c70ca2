// Host entry point: calling forms, argument checks, the affine, the model
// list and the options. The segmentation itself is segment_host_image().
//
// Errors reach the host only through mexErrMsgIdAndTxt, which the host turns
// into an exception of its own. It is therefore called only at the very top,
// after every local of the call has been destroyed, never inside the handler
// that catches this module's exceptions.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "core/inference/engine.h"
#include "core/base/input_error.h"
#include "core/base/interrupt.h"
#include "core/base/korv_log.h"
#include "core/options/option_checks.h"
#include "core/options/option_rules.h"
#include "core/options/option_table.h"
#include "core/options/options.h"
#include "gateway/host_arrays.h"
#include "gateway/host_call.h"
#include "gateway/host_interrupt.h"
#include "gateway/segment_host.h"
#include "mex.h"

namespace korv {
namespace {

const char kUsage[] =
    "Usage: labels = korvane(img, affine, models, [opts])\n"
    "       backend = korvane('backend')\n"
    "See `help korvane` for details.";

// Text of a char array. Non-char arrays are "korvane:type".
std::string mx_to_string(const mxArray* array) {
    if (!mxIsChar(array)) throw HostError("korvane:type", "expected a char array");
    const size_t n = mxGetNumberOfElements(array);
    std::vector<char> buffer(n + 1, '\0');
    if (mxGetString(array, buffer.data(), static_cast<mwSize>(n + 1)) != 0)
        throw HostError("korvane:string", "failed to read string argument");
    return std::string(buffer.data());
}

Affine read_affine(const mxArray* array) {
    Affine a{};
    a[15] = 1.0f;
    refuse_sparse(array, "korvane:affine", "affine");
    if (mxIsComplex(array)) throw HostError("korvane:affine", "affine must be real");
    if (mxGetNumberOfDimensions(array) != 2)
        throw HostError("korvane:affine", "affine must be a 2D matrix");
    const mwSize* dims = mxGetDimensions(array);
    const int64_t rows = dims[0], cols = dims[1];
    if (!((rows == 3 || rows == 4) && cols == 4))
        throw HostError("korvane:affine", "affine must be 3x4 or 4x4 (got " + std::to_string(rows) +
                                              "x" + std::to_string(cols) + ")");
    const mxClassID cls = mxGetClassID(array);
    if (cls == mxDOUBLE_CLASS) {
        const double* d = mxGetPr(array);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < 4; ++c) a[4 * r + c] = static_cast<float>(d[r + rows * c]);
    } else if (cls == mxSINGLE_CLASS) {
        const float* f = static_cast<const float*>(mxGetData(array));
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < 4; ++c) a[4 * r + c] = f[r + rows * c];
    } else {
        throw HostError("korvane:affine", "affine must be single or double");
    }
    return a;
}

std::vector<std::string> read_models(const mxArray* array) {
    std::vector<std::string> models;
    if (mxIsEmpty(array)) return models;
    if (mxIsChar(array)) {
        models.push_back(mx_to_string(array));
    } else if (mxIsCell(array)) {
        const size_t n = mxGetNumberOfElements(array);
        for (size_t i = 0; i < n; ++i) {
            const mxArray* cell = mxGetCell(array, static_cast<mwIndex>(i));
            if (cell == nullptr) throw HostError("korvane:type", "expected a char array");
            models.push_back(mx_to_string(cell));
        }
    } else {
        throw HostError("korvane:models", "models must be a char array, cellstr, or [] for default");
    }
    return models;
}

// Field of struct element 0, or null when absent or empty.
const mxArray* option(const mxArray* opts, const char* key) {
    const mxArray* field = mxGetField(opts, 0, key);
    if (field == nullptr || mxIsEmpty(field)) return nullptr;
    return field;
}

bool is_number_array(const mxArray* array) {
    switch (mxGetClassID(array)) {
    case mxLOGICAL_CLASS:
    case mxDOUBLE_CLASS:
    case mxSINGLE_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
        return true;
    default:
        return false;
    }
}

// What the caller gave instead, for a message: "the text '3'", "a cell
// array", "a struct", "a function handle".
std::string what_was_given(const mxArray* array) {
    switch (mxGetClassID(array)) {
    case mxCHAR_CLASS: return "the text '" + mx_to_string(array) + "'";
    case mxCELL_CLASS: return "a cell array";
    case mxSTRUCT_CLASS: return "a struct";
    case mxFUNCTION_CLASS: return "a function handle";
    case mxLOGICAL_CLASS: return "a logical";
    default: return is_number_array(array) ? "a number" : "a value of another class";
    }
}

// The host's side of an option: which kind of value it takes from its
// array. The meaning of the value is the option's setter's. A value of
// another kind is refused by name: a text read as its character codes
// ('3' as 51) or a cell read as a double would run with a setting nobody
// chose.
OptionValue host_value(const OptionRow& row, const mxArray* field) {
    const std::string key = row.name;
    refuse_sparse(field, "korvane:opts", "opts." + key);
    const auto refuse = [&](const char* wanted) {
        throw HostError("korvane:type", "opts." + key + " must be " + wanted + " (got " + what_was_given(field) + ")");
    };
    switch (row.host) {
    case HostKind::kText:
        if (!mxIsChar(field)) refuse("a char array");
        return OptionValue::of_text(mx_to_string(field));
    case HostKind::kTextOrNumber:
        if (mxIsChar(field)) return OptionValue::of_text(mx_to_string(field));
        if (!is_number_array(field)) refuse("a char array or a number");
        break;
    case HostKind::kTriple: {  // only "patch" takes three numbers
        if (!is_number_array(field) && !mxIsChar(field)) refuse("a [pz, py, px] double vector");
        if (!mxIsDouble(field) || mxGetNumberOfElements(field) != 3)
            throw HostError("korvane:patch", "opts.patch must be a [pz, py, px] double vector");
        const double* p = mxGetPr(field);
        return OptionValue::of_numbers({p[0], p[1], p[2]});
    }
    case HostKind::kNumber:
    case HostKind::kNone:
        if (!is_number_array(field)) refuse("a number");
        break;
    }
    return OptionValue::of_number(mxGetScalar(field));
}

// A misspelt key would otherwise leave its setting at the default without
// a word: one warning per unknown field, with the nearest key.
void warn_unknown_fields(const mxArray* array) {
    const int n = mxGetNumberOfFields(array);
    for (int i = 0; i < n; ++i) {
        const char* name = mxGetFieldNameByNumber(array, i);
        if (name == nullptr) continue;
        if (host_option(name) == nullptr)
            log_warn("opts.%s is not an option and is ignored; the closest option is opts.%s", name,
                     nearest_option_key(name));
    }
}

void read_opts(const mxArray* array, Opts& opts) {
    if (!mxIsStruct(array)) throw HostError("korvane:opts", "opts must be a struct");
    if (mxGetNumberOfElements(array) != 1) {
        const mwSize* dims = mxGetDimensions(array);
        std::string shape = std::to_string(dims[0]);
        for (mwSize d = 1; d < mxGetNumberOfDimensions(array); ++d) shape += "x" + std::to_string(dims[d]);
        throw HostError("korvane:opts", "opts must be a 1x1 struct (got a " + shape + " struct array)");
    }
    warn_unknown_fields(array);
    // In the table's order: a later key may override an earlier one
    // (gpu_platform the platform part of gpu).
    for (const OptionRow& row : option_table()) {
        if (row.host == HostKind::kNone) continue;
        if (const mxArray* field = option(array, row.name)) row.set(opts, host_value(row, field));
    }
}

// The error to raise once everything of the call is gone.
PendingMessage g_pending;

bool is_backend_query(const mxArray* arg) {
    if (!mxIsChar(arg)) return false;
    const size_t n = mxGetNumberOfElements(arg);
    if (n != 7) return false;
    char text[8] = {0};
    return mxGetString(arg, text, sizeof text) == 0 && std::strcmp(text, "backend") == 0;
}

// Runs the call; returns false with g_pending filled when it must fail.
bool run_call(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs == 1) {
        if (!is_backend_query(prhs[0])) {
            g_pending.record("korvane:nrhs", kUsage);
            return false;
        }
        plhs[0] = mxCreateString(backend_name());
        return true;
    }
    if (nrhs < 3) {
        g_pending.record("korvane:nrhs", kUsage);
        return false;
    }
    try {
        HostCall call;
        call.nlhs = nlhs;
        call.plhs = plhs;
        call.img = prhs[0];
        refuse_sparse(call.img, "korvane:img", "img");
        // A file name where the voxels belong is the first call of many
        // users: name the function that reads it.
        if (mxIsChar(call.img))
            throw HostError("korvane:img",
                            "img must be a 3D array; to segment a file, read it first: [img, affine] = korvane_read(path)");
        if (mxGetNumberOfDimensions(call.img) != 3) throw HostError("korvane:img", "img must be a 3D array");
        const mwSize* dims = mxGetDimensions(call.img);
        call.extents = {static_cast<int64_t>(dims[0]), static_cast<int64_t>(dims[1]),
                        static_cast<int64_t>(dims[2])};
        if (mxIsComplex(call.img)) log_warn("img is complex: only its real part is segmented");
        call.affine = read_affine(prhs[1]);
        check_affine(call.affine);
        call.models = read_models(prhs[2]);
        if (nrhs >= 4) read_opts(prhs[3], call.opts);
        set_verbose(call.opts.verbose);
        segment_host_image(call);
        return true;
    } catch (const Interrupted&) {
        // The host's own interrupt, kept where it was raised, follows at
        // the top; this text is only for a check that stopped without one.
        g_pending.record("korvane:interrupted", "the call was interrupted");
    } catch (const HostError& e) {
        g_pending.record(e.id(), e.what());
    } catch (const InputError& e) {
        g_pending.record(("korvane:" + e.topic()).c_str(), e.what());
    } catch (const std::exception& e) {
        g_pending.record("korvane:runtime", e.what());
    }
    return false;
}

}  // namespace
}  // namespace korv

namespace korv {
namespace {

// Console lines go to the host's console, flushed line by line so that
// progress shows while a call runs.
void host_console_sink(const char* line) {
    mexPrintf("%s", line);
    host_flush_console();
}

}  // namespace
}  // namespace korv

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 0);
    korv::set_line_sink(korv::host_console_sink);
    korv::forget_host_interrupt();
    korv::set_interrupt_check(korv::host_interrupt_check);
    const bool done = korv::run_call(nlhs, plhs, nrhs, prhs);
    korv::set_interrupt_check(nullptr);
    // An interrupt wins over the call's result or failure, as it does for
    // a built-in: the script stops here.
    korv::raise_kept_host_interrupt();
    if (!done) mexErrMsgIdAndTxt(korv::g_pending.id, "%s", korv::g_pending.message);
}
