/*
 * Turns option values into fields of the option record and back into text. A front end finds a row
 * by key or flag and calls its setter, which converts, checks and stores the value; the row's
 * recorder later reads the field back for the sidecar's JSON and the digest. The table is
 * constant, so the only state that changes is the record passed in. Setters run one at a time on
 * that record, so where two of them write the same field the later call wins. Bounds that a setter
 * leaves open, such as those of patch and spacing, are left to check_stage_options.
 */
#include "core/options/option_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "core/base/input_error.h"
#include "core/options/option_checks.h"

namespace korv {
namespace {

// ---- Values as the setters read them ------------------------------------

// Values beyond the target range saturate and NaN becomes 0, so an absurd
// option is never undefined behaviour.
template <class Int>
Int truncate_to(double v) {
    // NaN is taken out first because it fails both range tests below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    // The limits are compared as doubles. The largest int64_t is not a double and rounds up to
    // 2^63, one past the type, so >= is needed: with > the value 2^63 itself would reach the cast.
    if (t <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (t >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(t);
}

uint64_t to_uint64(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    // The constant is 2^64, the first double past the type. A fraction is cut off, so 0.5 gives 0.
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// The reference points into v, so it must not be kept longer than v.
const std::string& text_of(const OptionValue& v) {
    if (!v.is_text) throw InputError("type", "expected a char array");
    return v.text;
}

// Of several numbers the first counts: [4 8] reads as 4. An empty array is refused, since
// numbers[0] would read past its end.
double number_of(const OptionValue& v, const std::string& key) {
    if (v.is_text || v.numbers.empty()) throw InputError("opts", "opts." + key + " must be a number");
    return v.numbers[0];
}

// The number is not truncated, so 0.5 is true here, although it becomes 0 in the integer setters.
bool flag_of(const OptionValue& v, const std::string& key) { return number_of(v, key) != 0.0; }

// ---- Setters --------------------------------------------------------------

std::string number_text(double v) {
    char out[64];
    std::snprintf(out, sizeof out, "%g", v);
    return out;
}

// Every device a build may know. Any other text ("gpu", "CPU", "") ran on
// the CPU without a word; 'tensorrt' and 'coreml' reach the engine, which
// says this build lacks them.
void set_compute(Opts& o, const OptionValue& v) {
    const std::string& text = text_of(v);
    // The record keeps the long name, so both spellings give the same sidecar entry and the same
    // digest line. The message below quotes the text as it was typed.
    const std::string device = text == "trt" ? "tensorrt" : text;
    if (device != "auto" && device != "cpu" && device != "cuda" && device != "tensorrt" && device != "coreml")
        throw InputError("opts", "opts.compute must be 'auto', 'cpu' or 'cuda' (got '" + text + "')");
    o.compute = device;
}

// More threads than any machine has is a mistake (1e10 ended in
// std::bad_alloc); 0 or less means automatic.
constexpr double kMaxThreads = 4096;

void set_thread(Opts& o, const OptionValue& v) {
    const double n = number_of(v, "thread");
    // Written as a negation so that NaN is refused; n > kMaxThreads would let it through, and it
    // would become 0, automatic. Minus infinity passes and saturates to the smallest int32_t,
    // which also counts as automatic. 2.7 becomes 2.
    if (!(n <= kMaxThreads))
        throw InputError("opts", "opts.thread must be a thread count of at most " + number_text(kMaxThreads) +
                                     " (0 or less: automatic; got " + number_text(n) + ")");
    o.thread = truncate_to<int32_t>(n);
}

void set_spacing(Opts& o, const OptionValue& v) {
    // No range check here: zero, negative and non-finite spacings are stored and left to
    // check_stage_options. The mark set below is what tells a spacing given equal to the default
    // from one not given.
    o.spacing = static_cast<float>(number_of(v, "spacing"));
    o.spacing_given = true;
}

void set_classes(Opts& o, const OptionValue& v) {
    if (v.is_text) {
        if (v.text != "spm" && v.text != "SPM")
            throw InputError("opts", "opts.classes string must be 'spm' (got '" + v.text + "')");
        // The models still give 18 channels and six classes come out. class_map is also what makes
        // record_classes write the word instead of the number, so 'spm' and a plain 18 leave
        // different digest lines.
        o.class_map = 1;
        o.classes = 18;
        o.out_classes = 6;
        return;
    }
    // A count that is not a whole number is no count: 17.5 and NaN are
    // refused with the words of the range check, as korvane-seg refuses them.
    const double n = number_of(v, "classes");
    // 256 is allowed because labels then run from 0 to 255, which fills a uint8. The cast below is
    // exact, as only whole numbers get past this test.
    if (!(n >= 1.0 && n <= kMaxClasses && n == std::trunc(n)))
        throw InputError("opts", "opts.classes must be 'spm' or a class count from 1 to " +
                                     std::to_string(kMaxClasses) + " (labels are uint8; got " + number_text(n) + ")");
    o.classes = o.out_classes = static_cast<int64_t>(n);
}

void set_trt_cache(Opts& o, const OptionValue& v) { o.trt_cache = text_of(v); }

void set_verbose(Opts& o, const OptionValue& v) { o.verbose = flag_of(v, "verbose"); }

void set_patch(Opts& o, const OptionValue& v) {
    // Only the shape is checked here. 256.9 is stored as 256 and NaN as 0, and check_stage_options
    // then refuses the 0.
    if (v.is_text || v.numbers.size() != 3)
        throw InputError("patch", "opts.patch must be a [pz, py, px] double vector");
    for (int i = 0; i < 3; ++i) o.patch[i] = truncate_to<int64_t>(v.numbers[i]);
    o.patch_given = true;
}

void set_cudnn_max_workspace(Opts& o, const OptionValue& v) {
    o.tuning.cudnn_max_workspace = truncate_to<int32_t>(number_of(v, "cudnn_max_workspace"));
    o.cudnn_max_workspace_given = true;
}

void set_arena_extend(Opts& o, const OptionValue& v) {
    // The field ends up as 0 or 1, since the engine tuning gives a meaning to exactly 1. Text
    // other than the two names gives 0. A number is truncated before the test, so 0.5 gives 0
    // while 2 and -1 give 1.
    if (v.is_text)
        o.tuning.arena_extend = (v.text == "same" || v.text == "kSameAsRequested") ? 1 : 0;
    else
        o.tuning.arena_extend = truncate_to<int64_t>(number_of(v, "arena_extend")) != 0 ? 1 : 0;
}

void set_cudnn_algo(Opts& o, const OptionValue& v) {
    std::string text = text_of(v);
    // The cast to unsigned char is needed because toupper is undefined for a negative char, which
    // a non-ASCII byte can be. 'Heuristic' is stored as 'HEURISTIC', the spelling the tuning
    // record lists.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text != "DEFAULT" && text != "HEURISTIC" && text != "EXHAUSTIVE")
        throw InputError("cudnn_algo", "opts.cudnn_algo must be 'default' | 'heuristic' | 'exhaustive'");
    o.tuning.cudnn_algo = text;
}

void set_gpu_mem_limit(Opts& o, const OptionValue& v) {
    // The unit is bytes. Negative numbers, NaN and fractions below 1 become 0, which the tuning
    // record reads as not set.
    o.tuning.gpu_mem_limit = to_uint64(number_of(v, "gpu_mem_limit"));
    o.gpu_mem_limit_given = true;
}

// A whole number within 32 bits, nothing before or after it.
bool read_int32(const std::string& text, int32_t& out) {
    // Without this test empty text would pass as 0, because strtoll stops at once on the
    // terminating zero.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so a value left by an earlier call
    // would look like a failure here.
    errno = 0;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    // strtoll skips leading blanks, hence the test of the first character. Text without digits
    // leaves end at the start, so 'a' fails on *end, as '1x' does. 4294967296 fits a long long and
    // is caught by the 32-bit bounds. '-1' and '+1' are accepted, and out is written only on
    // success.
    if (*end != '\0' || errno == ERANGE || std::isspace(static_cast<unsigned char>(text[0])) ||
        n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(n);
    return true;
}

// 'N' or 'P:N', each a whole number; anything else is named ('a' ended in
// the conversion's own word, "stoi").
void set_gpu(Opts& o, const OptionValue& v) {
    // A plain number sets the device and leaves the platform as it is.
    if (!v.is_text) {
        o.tuning.device_id = truncate_to<int32_t>(number_of(v, "gpu"));
        return;
    }
    const size_t colon = v.text.find(':');
    // Parsing goes into locals so that refused text leaves the record unchanged, and platform
    // starts from the current value so that 'N' alone keeps it.
    int32_t platform = o.tuning.gpu_platform, device = 0;
    // '1:2' gives platform 1 and device 2. ':2' fails on its empty first part, and '1:2:3' on its
    // second part, '2:3'.
    const bool ok = colon == std::string::npos
                        ? read_int32(v.text, device)
                        : read_int32(v.text.substr(0, colon), platform) && read_int32(v.text.substr(colon + 1), device);
    if (!ok)
        throw InputError("opts", "opts.gpu must be a device number N or platform:device P:N (got '" + v.text + "')");
    o.tuning.gpu_platform = platform;
    o.tuning.device_id = device;
}

void set_gpu_platform(Opts& o, const OptionValue& v) {
    o.tuning.gpu_platform = truncate_to<int32_t>(number_of(v, "gpu_platform"));
}

void set_mnn_fp16(Opts& o, const OptionValue& v) { o.tuning.mnn_fp16 = flag_of(v, "mnn_fp16"); }

void set_mnn_buffer(Opts& o, const OptionValue& v) { o.tuning.mnn_buffer = flag_of(v, "mnn_buffer"); }

void set_arena(Opts& o, const OptionValue& v) {
    o.tuning.arena = flag_of(v, "arena");
    o.arena_given = true;
}

// Stores the switch alone; no other field takes its preset value here.
void set_lowmem(Opts& o, const OptionValue& v) { o.lowmem = flag_of(v, "lowmem"); }

void set_tpm(Opts& o, const OptionValue& v) { o.tpm = flag_of(v, "tpm"); }

void set_tpm_uint8(Opts& o, const OptionValue& v) { o.tpm_uint8 = flag_of(v, "tpm_uint8"); }

void set_upsample(Opts& o, const OptionValue& v) { o.upsample = flag_of(v, "upsample"); }

void set_bias_corrected(Opts& o, const OptionValue& v) { o.bias_corrected = flag_of(v, "bias_corrected"); }

void set_tpm_t(Opts& o, const OptionValue& v) {
    // The test runs on the float, so a positive double too small for one, such as 1e-50, has
    // become 0 and is refused.
    o.tpm_t = static_cast<float>(number_of(v, "tpm_t"));
    // NaN and Inf pass this test; check_stage_options refuses them.
    if (o.tpm_t <= 0.0f) throw InputError("tpm_t", "opts.tpm_t must be > 0");
}

void set_max_memory(Opts& o, const OptionValue& v) {
    const double mib = number_of(v, "max_memory");
    // The negation refuses NaN. Infinity needs its own test, or it would saturate to the largest
    // int64_t and pass as a budget. Testing for 1 before truncation keeps the stored value at 1 or
    // more: 1536.7 becomes 1536, and 0.9 is refused.
    if (!(mib >= 1.0) || !std::isfinite(mib))
        throw InputError("opts", "opts.max_memory must be a number of MiB, 1 or more");
    o.max_memory_mib = truncate_to<int64_t>(mib);
    o.max_memory_given = true;
}

// ---- Values as the sidecar records them -----------------------------------

RecordedValue json(std::string text) { return {std::move(text), false}; }
// Marks the value for quoting in options_json_object; those made by json() go in as they stand and
// must already be valid JSON.
RecordedValue text(std::string text) { return {std::move(text), true}; }
RecordedValue integer(int64_t v) { return json(std::to_string(v)); }
RecordedValue boolean(bool b) { return json(b ? "true" : "false"); }
// Nine significant digits hold every float exactly.
RecordedValue real(double v) {
    char out[64];
    // 0.75 prints as 0.75, but the float nearest 0.1 prints as 0.100000001. Two different floats
    // therefore give two different digest lines.
    std::snprintf(out, sizeof out, "%.9g", v);
    return json(out);
}

RecordedValue record_compute(const Opts& o) { return text(o.compute); }
RecordedValue record_thread(const Opts& o) { return integer(o.thread); }
RecordedValue record_spacing(const Opts& o) { return real(o.spacing); }
// The word is written as JSON here (not as a text to quote) because the
// digest has always held it with its quotes.
RecordedValue record_classes(const Opts& o) { return o.class_map == 1 ? json("\"spm\"") : integer(o.classes); }
RecordedValue record_out_classes(const Opts& o) { return integer(o.out_classes); }
RecordedValue record_trt_cache(const Opts& o) { return text(o.trt_cache); }
RecordedValue record_verbose(const Opts& o) { return boolean(o.verbose); }
RecordedValue record_patch(const Opts& o) {
    // Written as a JSON array in the order pz, py, px; the digest holds the same text, brackets
    // included.
    return json("[" + std::to_string(o.patch[0]) + ", " + std::to_string(o.patch[1]) + ", " +
                std::to_string(o.patch[2]) + "]");
}
RecordedValue record_cudnn_max_workspace(const Opts& o) { return integer(o.tuning.cudnn_max_workspace); }
RecordedValue record_arena_extend(const Opts& o) { return integer(o.tuning.arena_extend); }
RecordedValue record_cudnn_algo(const Opts& o) { return text(o.tuning.cudnn_algo); }
// Not passed through integer(), whose int64_t would turn limits of 2^63 and above negative.
RecordedValue record_gpu_mem_limit(const Opts& o) { return json(std::to_string(o.tuning.gpu_mem_limit)); }
// Only the device part of 'P:N'; the platform is recorded by its own row.
RecordedValue record_gpu(const Opts& o) { return integer(o.tuning.device_id); }
RecordedValue record_gpu_platform(const Opts& o) { return integer(o.tuning.gpu_platform); }
RecordedValue record_mnn_fp16(const Opts& o) { return boolean(o.tuning.mnn_fp16); }
RecordedValue record_mnn_buffer(const Opts& o) { return boolean(o.tuning.mnn_buffer); }
RecordedValue record_arena(const Opts& o) { return boolean(o.tuning.arena); }
RecordedValue record_lowmem(const Opts& o) { return boolean(o.lowmem); }
RecordedValue record_tpm(const Opts& o) { return boolean(o.tpm); }
RecordedValue record_tpm_uint8(const Opts& o) { return boolean(o.tpm_uint8); }
RecordedValue record_upsample(const Opts& o) { return boolean(o.upsample); }
RecordedValue record_bias_corrected(const Opts& o) { return boolean(o.bias_corrected); }
RecordedValue record_tpm_t(const Opts& o) { return real(o.tpm_t); }
// null: no budget given (the resource probe's share of the machine).
RecordedValue record_max_memory(const Opts& o) {
    // The mark decides, not the number, so the stored number does not show up as a budget that
    // nobody set.
    return o.max_memory_given ? integer(o.max_memory_mib) : json("null");
}

// clang-format off
const std::vector<OptionRow> kTable = {
    // name, host kind, flag, flag kind, value name, help,
    //   JSON name, effect, shown at, digest at, setter, record
    {"compute", HostKind::kText, "--compute", CliKind::kText, "DEV", "auto, cpu or cuda (default: auto)",
     // GPU and CPU arithmetic differ in the last bits.
     "Compute", Effect::kResults, 1, 1, set_compute, record_compute},
    {"thread", HostKind::kNumber, "--threads", CliKind::kInteger, "N",
     "worker threads; 0 or less: automatic (default: 0)",
     "Threads", Effect::kNone, 2, 0, set_thread, record_thread},
    {"spacing", HostKind::kNumber, "--spacing", CliKind::kNumber, "MM",
     "inference voxel size in mm (default: the spacing the\n"
     "models declare in their metadata, else 0.75)",
     "Spacing", Effect::kResults, 3, 2, set_spacing, record_spacing},
    {"classes", HostKind::kTextOrNumber, "--classes", CliKind::kClassCount, "N|spm",
     "class channels of the models (default: 18); spm maps\n"
     "them onto six SPM tissue classes",
     "Classes", Effect::kResults, 4, 3, set_classes, record_classes},
    // Follows from classes, which the digest already holds.
    {"out_classes", HostKind::kNone, nullptr, CliKind::kNone, nullptr, nullptr,
     "OutputClasses", Effect::kNone, 5, 0, nullptr, record_out_classes},
    {"trt_cache", HostKind::kText, nullptr, CliKind::kNone, nullptr, nullptr,
     "TrtCache", Effect::kNone, 20, 0, set_trt_cache, record_trt_cache},
    {"verbose", HostKind::kNumber, "--quiet", CliKind::kSwitchOff, nullptr,
     "no progress lines (warnings and errors still print)",
     "Verbose", Effect::kNone, 23, 0, set_verbose, record_verbose},
    // Another tile gives each voxel other context and blending weights.
    {"patch", HostKind::kTriple, "--patch", CliKind::kTriple, "PZ,PY,PX", "tile extents (default: 256,256,192)",
     "Patch", Effect::kResults, 6, 6, set_patch, record_patch},
    {"cudnn_max_workspace", HostKind::kNumber, nullptr, CliKind::kNone, nullptr, nullptr,
     "CudnnMaxWorkspace", Effect::kNone, 17, 0, set_cudnn_max_workspace, record_cudnn_max_workspace},
    {"arena_extend", HostKind::kTextOrNumber, nullptr, CliKind::kNone, nullptr, nullptr,
     "ArenaExtend", Effect::kNone, 19, 0, set_arena_extend, record_arena_extend},
    {"cudnn_algo", HostKind::kText, nullptr, CliKind::kNone, nullptr, nullptr,
     "CudnnAlgo", Effect::kNone, 18, 0, set_cudnn_algo, record_cudnn_algo},
    {"gpu_mem_limit", HostKind::kNumber, nullptr, CliKind::kNone, nullptr, nullptr,
     "GpuMemLimit", Effect::kNone, 16, 0, set_gpu_mem_limit, record_gpu_mem_limit},
    {"gpu", HostKind::kTextOrNumber, "--gpu", CliKind::kDevice, "N | P:N", "GPU device, optionally with its platform",
     "Gpu", Effect::kNone, 14, 0, set_gpu, record_gpu},
    // Read after "gpu": it overrides the platform part of 'P:N'.
    {"gpu_platform", HostKind::kNumber, nullptr, CliKind::kNone, nullptr, nullptr,
     "GpuPlatform", Effect::kNone, 15, 0, set_gpu_platform, record_gpu_platform},
    // Carried for other back ends; the ONNX Runtime engine ignores them.
    {"mnn_fp16", HostKind::kNumber, nullptr, CliKind::kNone, nullptr, nullptr,
     "MnnFp16", Effect::kNone, 21, 0, set_mnn_fp16, record_mnn_fp16},
    {"mnn_buffer", HostKind::kNumber, nullptr, CliKind::kNone, nullptr, nullptr,
     "MnnBuffer", Effect::kNone, 22, 0, set_mnn_buffer, record_mnn_buffer},
    {"arena", HostKind::kNumber, "--arena", CliKind::kZeroOne, "0|1", "CPU memory arena of the inference engine",
     "Arena", Effect::kNone, 13, 0, set_arena, record_arena},
    // Not only memory: its preset tile changes the labels as --patch does.
    {"lowmem", HostKind::kNumber, "--lowmem", CliKind::kSwitch, nullptr, "low-memory preset",
     "Lowmem", Effect::kResults, 11, 7, set_lowmem, record_lowmem},
    {"tpm", HostKind::kNumber, "--tpm", CliKind::kSwitch, nullptr, "write probability maps instead of labels",
     "Tpm", Effect::kResults, 7, 4, set_tpm, record_tpm},
    // korvane-seg only: the module returns arrays and writes no file.
    {"tpm_uint8", HostKind::kNone, "--tpm-uint8", CliKind::kSwitch, nullptr,
     "store the maps as uint8, round(p * 255) with scale\n"
     "1/255 in the header (readers see probabilities to\n"
     "within 1/510): a quarter of the float32 size",
     "TpmUint8", Effect::kResultsWhenSet, 9, 10, set_tpm_uint8, record_tpm_uint8},
    {"upsample", HostKind::kNumber, "--upsample", CliKind::kSwitch, nullptr,
     "write on the canonical grid at the inference spacing",
     "Upsample", Effect::kResults, 10, 8, set_upsample, record_upsample},
    {"tpm_t", HostKind::kNumber, "--tpm-t", CliKind::kNumber, "T", "softmax temperature of the maps, > 0 (default: 1)",
     "TpmTemperature", Effect::kResults, 8, 5, set_tpm_t, record_tpm_t},
    // A budget may choose a smaller tile, and so other labels.
    {"max_memory", HostKind::kNumber, "--max-memory", CliKind::kMemory, "SIZE",
     "memory budget of the process, e.g. 3G or 512M (MiB\n"
     "without a unit; default: 80 % of what the process\n"
     "may use: available memory, capped by its cgroup)",
     "MaxMemoryMiB", Effect::kResultsWhenSet, 12, 9, set_max_memory, record_max_memory},
    // korvane-seg only: the host returns the image as a third output when
    // asked for one. A further output, so images done without it are redone.
    {"bias_corrected", HostKind::kNone, "--bias-corrected", CliKind::kSwitch, nullptr,
     "also write the image divided by the bias field the\n"
     "models estimate (float32, the input's grid, its mean\n"
     "over the brain kept): NAME_bias_corrected.nii.gz\n"
     "beside each output; with --bids the\n"
     "_desc-preproc_T1w.nii.gz derivative",
     "BiasCorrected", Effect::kResultsWhenSet, 24, 11, set_bias_corrected, record_bias_corrected},
};
// clang-format on

std::vector<const OptionRow*> sorted_by(int OptionRow::*place) {
    // The member pointer picks the column to filter and sort by. std::sort does not keep the order
    // of equal elements, so each non-zero place must stay unique within its column for the output
    // to be repeatable. The pointers stay valid because the table is constant.
    std::vector<const OptionRow*> rows;
    for (const OptionRow& row : kTable)
        if (row.*place > 0) rows.push_back(&row);
    std::sort(rows.begin(), rows.end(), [place](const OptionRow* a, const OptionRow* b) { return a->*place < b->*place; });
    return rows;
}

}  // namespace

// The table is filled during static initialisation, so the static initialisers of other source
// files must not rely on it.
const std::vector<OptionRow>& option_table() { return kTable; }

const OptionRow* host_option(const std::string& key) {
    // The match is exact and case-sensitive. A key such as tpm_uint8 is in the table but not
    // readable by the host, so it gives nullptr like an unknown one, and apply_option ignores it.
    for (const OptionRow& row : kTable)
        if (row.host != HostKind::kNone && key == row.name) return &row;
    return nullptr;
}

const OptionRow* cli_option(const std::string& flag) {
    // The flag is compared with its dashes. Rows without one are skipped first, because comparing
    // a std::string with a null pointer is undefined.
    for (const OptionRow& row : kTable)
        if (row.flag != nullptr && flag == row.flag) return &row;
    return nullptr;
}

// Every row has a place here, so the sidecar records the options that do not affect the results as
// well.
std::vector<const OptionRow*> options_as_shown() { return sorted_by(&OptionRow::shown_at); }

// The place selects the rows, not the effect. A new row that changes results needs a non-zero
// digest_at as well as its Effect, or it gets no line.
std::vector<const OptionRow*> options_in_digest() { return sorted_by(&OptionRow::digest_at); }

std::string options_json_object(const Opts& opts, const std::string& indent,
                                std::string (*quote)(const std::string&)) {
    // The opening brace gets no indent because the caller has already placed the text before it.
    const std::vector<const OptionRow*> rows = options_as_shown();
    std::string s = "{\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const RecordedValue v = rows[i]->record(opts);
        // Member names go in without quote, so the table must hold names that need no escaping.
        // The last member takes no comma, which JSON would not allow. With an indent of two spaces
        // a line reads '    "Threads": 0,'.
        s += indent + "  \"" + rows[i]->json + "\": " + (v.is_text ? quote(v.text) : v.text) +
             (i + 1 < rows.size() ? ",\n" : "\n");
    }
    return s + indent + "}";
}

std::string settings_digest_lines(const Opts& opts) {
    // Built once, on the first call, and used below as the reference for options that are left out
    // at their default.
    static const Opts kDefaults;
    std::string lines;
    for (const OptionRow* row : options_in_digest()) {
        const RecordedValue v = row->record(opts);
        // Both sides are compared as recorded text. bias_corrected at its default adds no line,
        // while lowmem adds one whatever its value. Changing the default of a kResultsWhenSet
        // option therefore changes which settings are left out, and with them the digests.
        if (row->effect == Effect::kResultsWhenSet && v.text == row->record(kDefaults).text) continue;
        // A patch line reads 'patch [256, 256, 192]'. The name, the spacing and the order of the
        // lines are part of the digest, so altering one of them makes unchanged settings look
        // different.
        lines += std::string(row->name) + " " + v.text + "\n";
    }
    return lines;
}

}  // namespace korv
