#include "core/option_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/input_error.h"

namespace korv {

const char* const kOptionKeys[kOptionKeyCount] = {
    "compute",   "thread",  "spacing",    "classes",      "trt_cache",  "verbose",  "patch",
    "cudnn_max_workspace",  "arena_extend", "cudnn_algo", "gpu_mem_limit", "gpu", "gpu_platform",
    "mnn_fp16",  "mnn_buffer", "arena",   "lowmem",       "tpm",        "upsample", "tpm_t",
    "max_memory"};

namespace {

// Edit distance (insertions, deletions, substitutions).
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

// Values beyond the target range saturate and NaN becomes 0, so an absurd
// option is never undefined behaviour.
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

const std::string& text_of(const OptionValue& v) {
    if (!v.is_text) throw InputError("type", "expected a char array");
    return v.text;
}

double number_of(const OptionValue& v, const std::string& key) {
    if (v.is_text || v.numbers.empty()) throw InputError("opts", "opts." + key + " must be a number");
    return v.numbers[0];
}

bool flag_of(const OptionValue& v, const std::string& key) { return number_of(v, key) != 0.0; }

void set_classes(Opts& opts, const OptionValue& v) {
    if (v.is_text) {
        if (v.text != "spm" && v.text != "SPM")
            throw InputError("opts", "opts.classes string must be 'spm' (got '" + v.text + "')");
        opts.class_map = 1;
        opts.classes = 18;
        opts.out_classes = 6;
        return;
    }
    opts.classes = opts.out_classes = truncate_to<int64_t>(number_of(v, "classes"));
}

void set_gpu(Opts& opts, const OptionValue& v) {
    if (!v.is_text) {
        opts.tuning.device_id = truncate_to<int32_t>(number_of(v, "gpu"));
        return;
    }
    const size_t colon = v.text.find(':');
    if (colon == std::string::npos) {
        opts.tuning.device_id = std::stoi(v.text);
    } else {
        opts.tuning.gpu_platform = std::stoi(v.text.substr(0, colon));
        opts.tuning.device_id = std::stoi(v.text.substr(colon + 1));
    }
}

}  // namespace

const char* nearest_option_key(const std::string& key) {
    const char* nearest = kOptionKeys[0];
    size_t best = edit_distance(key, nearest);
    for (const char* candidate : kOptionKeys) {
        const size_t d = edit_distance(key, candidate);
        if (d < best) {
            nearest = candidate;
            best = d;
        }
    }
    return nearest;
}

void apply_option(Opts& opts, const std::string& key, const OptionValue& v) {
    EngineTuning& tuning = opts.tuning;
    if (key == "compute") {
        opts.compute = text_of(v) == "trt" ? "tensorrt" : v.text;
    } else if (key == "thread") {
        opts.thread = truncate_to<int32_t>(number_of(v, key));
    } else if (key == "spacing") {
        opts.spacing = static_cast<float>(number_of(v, key));
        opts.spacing_given = true;
    } else if (key == "classes") {
        set_classes(opts, v);
    } else if (key == "trt_cache") {
        opts.trt_cache = text_of(v);
    } else if (key == "verbose") {
        opts.verbose = flag_of(v, key);
    } else if (key == "patch") {
        if (v.is_text || v.numbers.size() != 3)
            throw InputError("patch", "opts.patch must be a [pz, py, px] double vector");
        for (int i = 0; i < 3; ++i) opts.patch[i] = truncate_to<int64_t>(v.numbers[i]);
        opts.patch_given = true;
    } else if (key == "cudnn_max_workspace") {
        tuning.cudnn_max_workspace = truncate_to<int32_t>(number_of(v, key));
        opts.cudnn_max_workspace_given = true;
    } else if (key == "arena_extend") {
        if (v.is_text)
            tuning.arena_extend = (v.text == "same" || v.text == "kSameAsRequested") ? 1 : 0;
        else
            tuning.arena_extend = truncate_to<int64_t>(number_of(v, key)) != 0 ? 1 : 0;
    } else if (key == "cudnn_algo") {
        std::string text = text_of(v);
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (text != "DEFAULT" && text != "HEURISTIC" && text != "EXHAUSTIVE")
            throw InputError("cudnn_algo", "opts.cudnn_algo must be 'default' | 'heuristic' | 'exhaustive'");
        tuning.cudnn_algo = text;
    } else if (key == "gpu_mem_limit") {
        tuning.gpu_mem_limit = to_uint64(number_of(v, key));
        opts.gpu_mem_limit_given = true;
    } else if (key == "gpu") {
        set_gpu(opts, v);
    } else if (key == "gpu_platform") {
        tuning.gpu_platform = truncate_to<int32_t>(number_of(v, key));
    } else if (key == "mnn_fp16") {
        tuning.mnn_fp16 = flag_of(v, key);
    } else if (key == "mnn_buffer") {
        tuning.mnn_buffer = flag_of(v, key);
    } else if (key == "arena") {
        tuning.arena = flag_of(v, key);
        opts.arena_given = true;
    } else if (key == "lowmem") {
        opts.lowmem = flag_of(v, key);
    } else if (key == "tpm") {
        opts.tpm = flag_of(v, key);
    } else if (key == "upsample") {
        opts.upsample = flag_of(v, key);
    } else if (key == "tpm_t") {
        opts.tpm_t = static_cast<float>(number_of(v, key));
        // NaN and Inf pass this test; check_stage_options refuses them.
        if (opts.tpm_t <= 0.0f) throw InputError("tpm_t", "opts.tpm_t must be > 0");
    } else if (key == "max_memory") {
        const double mib = number_of(v, key);
        if (!(mib >= 1.0) || !std::isfinite(mib))
            throw InputError("opts", "opts.max_memory must be a number of MiB, 1 or more");
        opts.max_memory_mib = truncate_to<int64_t>(mib);
        opts.max_memory_given = true;
    }
}

}  // namespace korv
