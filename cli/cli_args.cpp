#include "cli/cli_args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/input_error.h"
#include "core/option_checks.h"
#include "core/option_rules.h"

namespace korv {
namespace {

const char kUsage[] =
    "Usage: korvane-seg [options] INPUT.nii[.gz]... [-o OUTPUT | --outdir DIR]\n"
    "\n"
    "Segments brain MRI volumes into tissue classes and writes a label map (or\n"
    "probability maps) in each input's own voxel grid.\n"
    "\n"
    "Outputs:\n"
    "  -o, --output FILE     output file of the single input\n"
    "  --outdir DIR          folder for the outputs of any number of inputs, each\n"
    "                        named after its input: NAME_labels.nii.gz or\n"
    "                        NAME_tpm.nii.gz (default: beside each input)\n"
    "  --volumes FILE        CSV with the volume in millilitres of every output\n"
    "                        class (its voxels in the labels, also with --tpm),\n"
    "                        intracranial and brain volume, one row per input\n"
    "Beside each output goes its brain mask, uint8, 1 where the labels are grey\n"
    "or white matter or CSF: NAME_brain_mask.nii.gz (with -o: its name, with\n"
    "_brain_mask in place of _labels or _tpm, or added).\n"
    "\n"
    "Inputs: NIfTI-1 or NIfTI-2 (.nii, .nii.gz, or .hdr/.img pairs by either name).\n"
    "  --volume N            volume of 4-D inputs, from 0 (default: 0, with a\n"
    "                        warning when an input has more)\n"
    "\n"
    "Segmentation:\n"
    "  --models M[,M...]     model files or names of published weights; several\n"
    "                        form an ensemble; may be repeated\n"
    "                        (default: fold_0_fp16.onnx)\n"
    "  --compute DEV         auto, cpu or cuda (default: auto)\n"
    "  --threads N           worker threads; 0 or less: automatic (default: 0)\n"
    "  --spacing MM          inference voxel size in mm (default: the spacing the\n"
    "                        models declare in their metadata, else 0.75)\n"
    "  --classes N|spm       class channels of the models (default: 18); spm maps\n"
    "                        them onto six SPM tissue classes\n"
    "  --tpm                 write probability maps instead of labels\n"
    "  --tpm-t T             softmax temperature of the maps, > 0 (default: 1)\n"
    "  --tpm-uint8           store the maps as uint8, round(p * 255) with scale\n"
    "                        1/255 in the header (readers see probabilities to\n"
    "                        within 1/510): a quarter of the float32 size\n"
    "  --upsample            write on the canonical grid at the inference spacing\n"
    "  --patch PZ,PY,PX      tile extents (default: 256,256,192)\n"
    "  --lowmem              low-memory preset\n"
    "  --arena 0|1           CPU memory arena of the inference engine\n"
    "  --max-memory SIZE     memory budget of the process, e.g. 3G or 512M (MiB\n"
    "                        without a unit; default: 80 % of what the process\n"
    "                        may use: available memory, capped by its cgroup)\n"
    "  --estimate            print the predicted peak memory of each input and\n"
    "                        the memory to ask a scheduler for; segment nothing\n"
    "  --gpu N | P:N         GPU device, optionally with its platform\n"
    "  --quiet               no progress lines (warnings and errors still print)\n"
    "\n"
    "  -h, --help            this text\n"
    "  --version             the version\n"
    "\n"
    "Exit status: 0 when every input was segmented, 1 when any failed (the\n"
    "others are still written), 2 for a command-line error.\n";

std::string quoted(const std::string& text) { return "'" + text + "'"; }

int64_t parse_integer(const std::string& text, const std::string& option, int64_t lo, int64_t hi) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
        throw UsageError(option + " expects an integer (got " + quoted(text) + ")");
    return v;
}

int32_t parse_int32(const std::string& text, const std::string& option) {
    return static_cast<int32_t>(parse_integer(text, option, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max()));
}

float parse_float(const std::string& text, const std::string& option) {
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0') throw UsageError(option + " expects a number (got " + quoted(text) + ")");
    return v;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// A number sets the channel count; any other text goes to the shared rules
// as text, which accept 'spm' and refuse the rest with the module's words.
OptionValue classes_value(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE) return OptionValue::of_text(text);
    return OptionValue::of_number(static_cast<double>(n));
}

OptionValue patch_value(const std::string& text) {
    const std::vector<std::string> parts = split(text, ',');
    const std::string problem = "--patch needs three integers PZ,PY,PX (got " + quoted(text) + ")";
    if (parts.size() != 3) throw UsageError(problem);
    std::vector<double> extents;
    for (const std::string& part : parts) {
        try {
            extents.push_back(static_cast<double>(parse_integer(part, "--patch", std::numeric_limits<int64_t>::min(),
                                                                std::numeric_limits<int64_t>::max())));
        } catch (const UsageError&) {
            throw UsageError(problem);
        }
    }
    return OptionValue::of_numbers(extents);
}

// The command line is stricter than the host's string-to-int reading: every
// part must be a whole integer. What the text then means is the shared rule.
OptionValue gpu_value(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        parse_int32(text, "--gpu");
    } else {
        parse_int32(text.substr(0, colon), "--gpu");
        parse_int32(text.substr(colon + 1), "--gpu");
    }
    return OptionValue::of_text(text);
}

void add_models(const std::string& text, std::vector<std::string>& models) {
    for (const std::string& m : split(text, ',')) {
        if (m.empty()) throw UsageError("--models has an empty entry (got " + quoted(text) + ")");
        models.push_back(m);
    }
}

// "3G", "512M", "1.5g", "2048" (MiB): binary units K, M, G, T, as SLURM's
// --mem reads them.
OptionValue memory_value(const std::string& text) {
    const std::string problem = "--max-memory expects a size such as 3G or 512M (got " + quoted(text) + ")";
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || !std::isfinite(number) || number <= 0.0) throw UsageError(problem);
    double mib = number;
    const std::string unit(end);
    if (unit == "K" || unit == "k") mib = number / 1024.0;
    else if (unit == "G" || unit == "g") mib = number * 1024.0;
    else if (unit == "T" || unit == "t") mib = number * 1024.0 * 1024.0;
    else if (!unit.empty() && unit != "M" && unit != "m") throw UsageError(problem);
    if (mib < 1.0) throw UsageError("--max-memory must be at least 1M (got " + quoted(text) + ")");
    return OptionValue::of_number(mib);
}

bool takes_value(const std::string& name) {
    static const char* const kValued[] = {"-o",        "--output",  "--outdir", "--volumes", "--volume", "--models",
                                          "--compute", "--threads", "--spacing", "--classes", "--tpm-t",
                                          "--patch",   "--arena",   "--gpu",     "--max-memory"};
    for (const char* v : kValued)
        if (name == v) return true;
    return false;
}

void apply_flag(const std::string& name, CliRequest& req) {
    if (name == "--estimate") {
        req.estimate = true;
        return;
    }
    if (name == "--tpm-uint8") {
        req.opts.tpm_uint8 = true;
        return;
    }
    const char* key = name == "--tpm" ? "tpm" : name == "--upsample" ? "upsample" : name == "--lowmem" ? "lowmem"
                                              : name == "--quiet"    ? "verbose" : nullptr;
    if (key == nullptr) throw UsageError("unknown option " + quoted(name));
    apply_option(req.opts, key, OptionValue::of_number(name == "--quiet" ? 0.0 : 1.0));
}

void apply_value(const std::string& name, const std::string& value, CliRequest& req) {
    Opts& opts = req.opts;
    if (name == "-o" || name == "--output") {
        if (!req.output.empty()) throw UsageError("-o given twice");
        if (value.empty()) throw UsageError("-o needs a file name");
        req.output = value;
    } else if (name == "--outdir") {
        if (value.empty()) throw UsageError("--outdir needs a folder name");
        req.outdir = value;
    } else if (name == "--volumes") {
        if (value.empty()) throw UsageError("--volumes needs a file name");
        req.volumes = value;
    } else if (name == "--volume") {
        try {
            req.volume = parse_integer(value, name, 0, std::numeric_limits<int64_t>::max());
        } catch (const UsageError&) {
            throw UsageError("--volume expects a volume number, 0 or more (got " + quoted(value) + ")");
        }
    } else if (name == "--models") {
        add_models(value, req.models);
    } else if (name == "--compute") {
        apply_option(opts, "compute", OptionValue::of_text(value));
    } else if (name == "--threads") {
        apply_option(opts, "thread", OptionValue::of_number(parse_int32(value, name)));
    } else if (name == "--spacing") {
        apply_option(opts, "spacing", OptionValue::of_number(parse_float(value, name)));
    } else if (name == "--classes") {
        apply_option(opts, "classes", classes_value(value));
    } else if (name == "--tpm-t") {
        apply_option(opts, "tpm_t", OptionValue::of_number(parse_float(value, name)));
    } else if (name == "--patch") {
        apply_option(opts, "patch", patch_value(value));
    } else if (name == "--arena") {
        if (value != "0" && value != "1") throw UsageError("--arena expects 0 or 1 (got " + quoted(value) + ")");
        apply_option(opts, "arena", OptionValue::of_number(value == "1" ? 1.0 : 0.0));
    } else if (name == "--gpu") {
        apply_option(opts, "gpu", gpu_value(value));
    } else if (name == "--max-memory") {
        apply_option(opts, "max_memory", memory_value(value));
    }
}

bool is_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

const char* usage_text() {
    static const std::string text = std::string(kUsage) + kBidsUsage;
    return text.c_str();
}

namespace {

CliRequest parse_request(const std::vector<std::string>& args);

}  // namespace

// Every refusal of the shared option rules is a command-line error here.
CliRequest parse_args(const std::vector<std::string>& args) {
    try {
        return parse_request(args);
    } catch (const InputError& e) {
        throw UsageError(e.what());
    }
}

namespace {

CliRequest parse_request(const std::vector<std::string>& args) {
    CliRequest req;
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "-h" || arg == "--help") req.help = true;
        if (arg == "--version") req.version = true;
    }
    if (req.help || req.version) return req;

    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || !is_option(arg)) {
            req.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (parse_bids_option(args, i, req.bids)) continue;
        // "--name=value" and "--name value" are the same option.
        const size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, eq);
        if (!takes_value(name)) {
            if (eq != std::string::npos) throw UsageError("option " + quoted(name) + " takes no value");
            apply_flag(name, req);
            continue;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else {
            if (i + 1 >= args.size()) throw UsageError("option " + quoted(name) + " needs a value");
            value = args[++i];
        }
        apply_value(name, value, req);
    }

    check_bids_request(req);
    if (req.inputs.empty() && req.bids.dataset.empty()) throw UsageError("no input image given");
    if (!req.output.empty() && !req.outdir.empty()) throw UsageError("give either -o or --outdir, not both");
    if (!req.output.empty() && req.inputs.size() > 1)
        throw UsageError("-o names the output of one input; use --outdir DIR for several inputs");
    if (req.opts.tpm_uint8 && !req.opts.tpm) throw UsageError("--tpm-uint8 stores the maps of --tpm; give --tpm too");
    check_stage_options(req.opts);
    return req;
}

}  // namespace

}  // namespace korv
