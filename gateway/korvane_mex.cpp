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

#include "core/engine.h"
#include "core/input_error.h"
#include "core/korv_log.h"
#include "core/option_checks.h"
#include "core/options.h"
#include "gateway/host_error.h"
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

// Scalars truncated toward zero. Values beyond the target range saturate and
// NaN becomes 0, so an absurd option can never be undefined behaviour.
template <class Int>
Int truncate_to(double v) {
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    if (t <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (t >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(t);
}

uint64_t to_uint64(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// Field of struct element 0, or null when absent or empty.
const mxArray* option(const mxArray* opts, const char* key) {
    const mxArray* field = mxGetField(opts, 0, key);
    if (field == nullptr || mxIsEmpty(field)) return nullptr;
    return field;
}

bool flag(const mxArray* field) { return mxGetScalar(field) != 0.0; }  // NaN counts as true

const char* const kOptionKeys[] = {"compute",  "thread",     "spacing",          "classes", "trt_cache",
                                   "verbose",  "patch",      "cudnn_max_workspace", "arena_extend",
                                   "cudnn_algo", "gpu_mem_limit", "gpu", "gpu_platform", "mnn_fp16",
                                   "mnn_buffer", "arena", "lowmem", "tpm", "upsample", "tpm_t"};

// Edit distance (insertions, deletions, substitutions) between two keys.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A misspelt key would otherwise leave its setting at the default without
// a word: one warning per unknown field, with the nearest key.
void warn_unknown_fields(const mxArray* array) {
    const int n = mxGetNumberOfFields(array);
    for (int i = 0; i < n; ++i) {
        const char* name = mxGetFieldNameByNumber(array, i);
        if (name == nullptr) continue;
        const std::string field = name;
        const char* nearest = nullptr;
        size_t best = 0;
        bool known = false;
        for (const char* key : kOptionKeys) {
            if (field == key) known = true;
            const size_t d = edit_distance(field, key);
            if (nearest == nullptr || d < best) {
                nearest = key;
                best = d;
            }
        }
        if (!known) log_warn("opts.%s is not an option and is ignored; the closest option is opts.%s", name, nearest);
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
    const mxArray* f;
    if ((f = option(array, "compute"))) {
        opts.compute = mx_to_string(f);
        if (opts.compute == "trt") opts.compute = "tensorrt";
    }
    if ((f = option(array, "thread"))) opts.thread = truncate_to<int32_t>(mxGetScalar(f));
    if ((f = option(array, "spacing"))) opts.spacing = static_cast<float>(mxGetScalar(f));
    if ((f = option(array, "classes"))) {
        if (mxIsChar(f)) {
            const std::string text = mx_to_string(f);
            if (text != "spm" && text != "SPM")
                throw HostError("korvane:opts", "opts.classes string must be 'spm' (got '" + text + "')");
            opts.class_map = 1;
            opts.classes = 18;
            opts.out_classes = 6;
        } else {
            opts.classes = opts.out_classes = truncate_to<int64_t>(mxGetScalar(f));
        }
    }
    if ((f = option(array, "trt_cache"))) opts.trt_cache = mx_to_string(f);
    if ((f = option(array, "verbose"))) opts.verbose = flag(f);
    if ((f = option(array, "patch"))) {
        if (!mxIsDouble(f) || mxGetNumberOfElements(f) != 3)
            throw HostError("korvane:patch", "opts.patch must be a [pz, py, px] double vector");
        const double* p = mxGetPr(f);
        for (int i = 0; i < 3; ++i) opts.patch[i] = truncate_to<int64_t>(p[i]);
        opts.patch_given = true;
    }
    if ((f = option(array, "cudnn_max_workspace"))) {
        opts.tuning.cudnn_max_workspace = truncate_to<int32_t>(mxGetScalar(f));
        opts.cudnn_max_workspace_given = true;
    }
    if ((f = option(array, "arena_extend"))) {
        if (mxIsChar(f)) {
            const std::string text = mx_to_string(f);
            opts.tuning.arena_extend = (text == "same" || text == "kSameAsRequested") ? 1 : 0;
        } else {
            opts.tuning.arena_extend = truncate_to<int64_t>(mxGetScalar(f)) != 0 ? 1 : 0;
        }
    }
    if ((f = option(array, "cudnn_algo"))) {
        std::string text = mx_to_string(f);
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (text != "DEFAULT" && text != "HEURISTIC" && text != "EXHAUSTIVE")
            throw HostError("korvane:cudnn_algo",
                            "opts.cudnn_algo must be 'default' | 'heuristic' | 'exhaustive'");
        opts.tuning.cudnn_algo = text;
    }
    if ((f = option(array, "gpu_mem_limit"))) {
        opts.tuning.gpu_mem_limit = to_uint64(mxGetScalar(f));
        opts.gpu_mem_limit_given = true;
    }
    if ((f = option(array, "gpu"))) {
        if (mxIsChar(f)) {
            const std::string text = mx_to_string(f);
            const size_t colon = text.find(':');
            if (colon == std::string::npos) {
                opts.tuning.device_id = std::stoi(text);
            } else {
                opts.tuning.gpu_platform = std::stoi(text.substr(0, colon));
                opts.tuning.device_id = std::stoi(text.substr(colon + 1));
            }
        } else {
            opts.tuning.device_id = truncate_to<int32_t>(mxGetScalar(f));
        }
    }
    if ((f = option(array, "gpu_platform"))) opts.tuning.gpu_platform = truncate_to<int32_t>(mxGetScalar(f));
    if ((f = option(array, "mnn_fp16"))) opts.tuning.mnn_fp16 = flag(f);
    if ((f = option(array, "mnn_buffer"))) opts.tuning.mnn_buffer = flag(f);
    if ((f = option(array, "arena"))) {
        opts.tuning.arena = flag(f);
        opts.arena_given = true;
    }
    if ((f = option(array, "lowmem"))) opts.lowmem = flag(f);
    if ((f = option(array, "tpm"))) opts.tpm = flag(f);
    if ((f = option(array, "upsample"))) opts.upsample = flag(f);
    if ((f = option(array, "tpm_t"))) {
        opts.tpm_t = static_cast<float>(mxGetScalar(f));
        if (opts.tpm_t <= 0.0f) throw HostError("korvane:tpm_t", "opts.tpm_t must be > 0");
        // NaN and Inf pass the test above; the stage checks refuse them.
    }
}

// The error to raise once everything of the call is gone. Static storage, so
// that nothing is left to release when the host unwinds past this module.
struct PendingError {
    char id[64];
    char message[8192];
};
PendingError g_pending;

void set_pending(const char* id, const char* message) {
    std::snprintf(g_pending.id, sizeof g_pending.id, "%s", id);
    std::snprintf(g_pending.message, sizeof g_pending.message, "%s", message);
}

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
            set_pending("korvane:nrhs", kUsage);
            return false;
        }
        plhs[0] = mxCreateString(backend_name());
        return true;
    }
    if (nrhs < 3) {
        set_pending("korvane:nrhs", kUsage);
        return false;
    }
    try {
        HostCall call;
        call.nlhs = nlhs;
        call.plhs = plhs;
        call.img = prhs[0];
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
    } catch (const HostError& e) {
        set_pending(e.id(), e.what());
    } catch (const InputError& e) {
        set_pending(("korvane:" + e.topic()).c_str(), e.what());
    } catch (const std::exception& e) {
        set_pending("korvane:runtime", e.what());
    }
    return false;
}

}  // namespace
}  // namespace korv

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 0);
    if (!korv::run_call(nlhs, plhs, nrhs, prhs))
        mexErrMsgIdAndTxt(korv::g_pending.id, "%s", korv::g_pending.message);
}
