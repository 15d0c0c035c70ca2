/*
 * Turns the korvane-seg command line into a CliRequest and builds the --help text. parse_args
 * wraps parse_request, which looks for help and version first and then walks the arguments: BIDS
 * options go to parse_bids_option, the others to apply_flag or apply_value, as takes_value
 * decides. For options of the shared table, flag_value converts the text to an OptionValue and the
 * row's setter stores it. Checks that involve several options wait until the walk is over, since
 * options may come in any order.
 */
#include "cli/cli_args.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "core/base/edit_distance.h"
#include "core/base/input_error.h"
#include "core/options/option_checks.h"
#include "core/options/option_rules.h"
#include "core/options/option_table.h"
#include "core/models/shipped_models.h"

namespace korv {
namespace {

// --help around the lines of the option table, which go after --models.
const char kUsageHead[] =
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
    "  --volume N            volume of 4-D inputs, counting from 1 as korvane_read\n"
    "                        does (default: 1, with a warning when an input has\n"
    "                        more); 0, the first volume in the counting from 0 of\n"
    "                        earlier versions, is read as 1 with a warning\n"
    "\n"
    "Segmentation:\n"
    "  --models M[,M...]     model files or names of published weights; several\n"
    "                        form an ensemble; may be repeated\n";

const char kUsageTail[] =
    "  --estimate            print the predicted peak memory of each input (with\n"
    "                        --bids: of each image still to do) and the memory to\n"
    "                        ask a scheduler for; segment and write nothing\n"
    "\n"
    "  -h, --help            this text\n"
    "  --version             the version\n"
    "\n"
    "Exit status: 0 when every input was segmented, 1 when any failed (the\n"
    "others are still written), 2 for a command-line error.\n";

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Words filled into lines of at most `width` characters, each line after
// `indent` spaces; a word longer than the room (a path) takes a line alone.
std::string fill(const std::string& words, size_t indent, size_t width) {
    // With indent 24 and width 80 a line has room for 56 characters of words. Repeated spaces
    // count as one. The test for an empty line keeps a word longer than the room from putting a
    // blank line before itself.
    std::string text, line;
    size_t start = 0;
    while (start < words.size()) {
        size_t end = words.find(' ', start);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            text += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) text += std::string(indent, ' ') + line + "\n";
    return text;
}

// What a run without --models would use, as resolve_models() decides it
// in this environment: the shipped ensemble by name and folder, or the
// published default model.
std::string default_models_help() {
    const std::vector<std::string> shipped = shipped_stand_in_files(dynshape);
    std::string words;
    if (!shipped.empty()) {
        words = "(default: the networks shipped with korvane, here the " + std::to_string(shipped.size()) + " in " +
                std::filesystem::path(shipped.front()).parent_path().string() + ":";
        for (size_t i = 0; i < shipped.size(); ++i)
            words += std::string(i ? ", " : " ") + std::filesystem::path(shipped[i]).filename().string();
        words += std::string("; the published ") + kDefaultModelName +
                 " instead once it is cached or KORVANE_WEIGHTS_BASE_URL names a weights server)";
    } else {
        words = std::string("(default: the published ") + kDefaultModelName +
                ", from the model cache or the weights server KORVANE_WEIGHTS_BASE_URL names";
        if (shipped_models_dir().empty()) words += "; no shipped networks were found beside this program";
        words += ")";
    }
    // 24 is the two leading spaces plus the 22-character column of option_help, so this text lines
    // up with the option descriptions.
    return fill(words, 24, 80);
}

// Takes the whole text or nothing: 12x stops at x and is refused. Empty text needs its own test
// because strtoll leaves end at the terminator. errno is cleared first since strtoll does not
// reset it; with the full int64 range as bounds it is the only sign of overflow, as the clamped
// result would pass lo and hi.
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

// Refuses trailing characters as parse_integer does, but checks no range: nan and inf are numbers
// to strtof and are handed on.
float parse_float(const std::string& text, const std::string& option) {
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0') throw UsageError(option + " expects a number (got " + quoted(text) + ")");
    return v;
}

// Returns one part more than there are separators, empty parts included: "a,,b" gives three parts,
// and empty text gives one empty part. add_models relies on this to notice a missing entry.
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
    // Three readings in order: 17 is a whole integer, 17.5 stops strtoll at the point and is read
    // by strtod, and spm fails both and stays text. An integer too large for 64 bits sets ERANGE
    // and goes on to strtod too.
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && errno != ERANGE) return OptionValue::of_number(static_cast<double>(n));
    // Other numbers (17.5, nan) are refused by the shared rule as numbers,
    // in the host's words.
    const double d = std::strtod(text.c_str(), &end);
    if (!text.empty() && *end == '\0') return OptionValue::of_number(d);
    return OptionValue::of_text(text);
}

OptionValue patch_value(const std::string& text, const std::string& flag) {
    const std::vector<std::string> parts = split(text, ',');
    // Built up front so that a wrong count (96,96) and a bad part (96,x,96) both report the whole
    // text, in place of parse_integer's message about one part.
    const std::string problem = flag + " needs three integers PZ,PY,PX (got " + quoted(text) + ")";
    if (parts.size() != 3) throw UsageError(problem);
    std::vector<double> extents;
    for (const std::string& part : parts) {
        try {
            extents.push_back(static_cast<double>(parse_integer(part, flag, std::numeric_limits<int64_t>::min(),
                                                                std::numeric_limits<int64_t>::max())));
        } catch (const UsageError&) {
            throw UsageError(problem);
        }
    }
    return OptionValue::of_numbers(extents);
}

// The command line is stricter than the host's string-to-int reading: every
// part must be a whole integer. What the text then means is the shared rule.
OptionValue device_value(const std::string& text, const std::string& flag) {
    // The parsed numbers are dropped; only the refusal matters. 0:1 is checked as 0 and 1, while
    // 0:1:2 fails because the part after the first colon, 1:2, is no integer.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        parse_int32(text, flag);
    } else {
        parse_int32(text.substr(0, colon), flag);
        parse_int32(text.substr(colon + 1), flag);
    }
    return OptionValue::of_text(text);
}

void add_models(const std::string& text, std::vector<std::string>& models) {
    // Appends, so a repeated --models adds to the list. A doubled or trailing comma shows up as an
    // empty part.
    for (const std::string& m : split(text, ',')) {
        if (m.empty()) throw UsageError("--models has an empty entry (got " + quoted(text) + ")");
        models.push_back(m);
    }
}

// "3G", "512M", "1.5g", "2048" (MiB): binary units K, M, G, T, as SLURM's
// --mem reads them.
OptionValue memory_value(const std::string& text, const std::string& flag) {
    const std::string problem = flag + " expects a size such as 3G or 512M (got " + quoted(text) + ")";
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || !std::isfinite(number) || number <= 0.0) throw UsageError(problem);
    // The result is in MiB: 3G gives 3072, 1.5g gives 1536 and a plain 2048 stays 2048. What
    // follows the number must be a single unit letter, so 3GB is refused. 512K comes to 0.5 and
    // fails the lower limit below.
    double mib = number;
    const std::string unit(end);
    if (unit == "K" || unit == "k") mib = number / 1024.0;
    else if (unit == "G" || unit == "g") mib = number * 1024.0;
    else if (unit == "T" || unit == "t") mib = number * 1024.0 * 1024.0;
    else if (!unit.empty() && unit != "M" && unit != "m") throw UsageError(problem);
    if (mib < 1.0) throw UsageError(flag + " must be at least 1M (got " + quoted(text) + ")");
    return OptionValue::of_number(mib);
}

// The value after an option's flag, by the kind the table gives it.
OptionValue flag_value(const OptionRow& row, const std::string& flag, const std::string& text) {
    // Switches end in the logic_error: takes_value is false for them, so they go through
    // apply_flag and are not expected here.
    switch (row.cli) {
    case CliKind::kText:
        return OptionValue::of_text(text);
    case CliKind::kInteger:
        return OptionValue::of_number(parse_int32(text, flag));
    case CliKind::kNumber:
        return OptionValue::of_number(parse_float(text, flag));
    case CliKind::kClassCount:
        return classes_value(text);
    case CliKind::kTriple:
        return patch_value(text, flag);
    case CliKind::kZeroOne:
        if (text != "0" && text != "1") throw UsageError(flag + " expects 0 or 1 (got " + quoted(text) + ")");
        return OptionValue::of_number(text == "1" ? 1.0 : 0.0);
    case CliKind::kDevice:
        return device_value(text, flag);
    case CliKind::kMemory:
        return memory_value(text, flag);
    case CliKind::kSwitch:
    case CliKind::kSwitchOff:
    case CliKind::kNone:
        break;
    }
    throw std::logic_error("option " + flag + " takes no value");
}

// The command line's own flags besides the options of the table and the
// BIDS run's.
const char* const kOwnFlags[] = {"-o", "--output", "--outdir", "--volumes", "--volume", "--models",
                                 "--estimate", "-h", "--help", "--version"};

// Table rows without a flag have no name to type and are skipped. The order matters to
// nearest_flag, which keeps the first of equally near names.
std::vector<std::string> known_flags() {
    std::vector<std::string> known(std::begin(kOwnFlags), std::end(kOwnFlags));
    for (const OptionRow* row : options_as_shown())
        if (row->flag != nullptr) known.push_back(row->flag);
    const std::vector<std::string>& bids = bids_flags();
    known.insert(known.end(), bids.begin(), bids.end());
    return known;
}

bool is_known_flag(const std::string& name) {
    const std::vector<std::string> known = known_flags();
    return std::find(known.begin(), known.end(), name) != known.end();
}

// The known flag nearest to `name`, when near enough to be a slip of the
// fingers: at most one change in three characters of the flag's name
// (without its dashes), and at least one. Flags of one or two letters are
// never offered: nearly anything is near them. Empty when none is near.
std::string nearest_flag(const std::string& name) {
    const auto bare = [](const std::string& flag) { return flag.substr(flag.find_first_not_of('-')); };
    // For a name of dashes alone, such as the "--" left of --=x, bare would pass npos to substr,
    // which throws std::out_of_range.
    if (name.find_first_not_of('-') == std::string::npos) return std::string();
    const std::string given = bare(name);
    std::string nearest;
    size_t best = 0;
    for (const std::string& flag : known_flags()) {
        const std::string candidate = bare(flag);
        if (candidate.size() < 3) continue;
        const size_t d = edit_distance(given, candidate);
        // The limit grows with the flag: a name of three letters allows 1 change, one of six
        // allows 2. The strict comparison below keeps the earlier flag on a tie.
        if (d > std::max<size_t>(1, candidate.size() / 3)) continue;
        if (nearest.empty() || d < best) {
            nearest = flag;
            best = d;
        }
    }
    return nearest;
}

// apply_flag depends on this not returning: it uses the row right after the null test.
[[noreturn]] void refuse_unknown(const std::string& name) {
    const std::string nearest = nearest_flag(name);
    throw UsageError("unknown option " + quoted(name) +
                     (nearest.empty() ? std::string() : "; did you mean " + quoted(nearest) + "?"));
}

bool is_switch(const OptionRow& row) { return row.cli == CliKind::kSwitch || row.cli == CliKind::kSwitchOff; }

// Whether a flag takes a value: the command line's own flags by this list,
// the options' flags by their kind in the table.
bool takes_value(const std::string& name) {
    // This list must agree with the names apply_value handles. A name found neither here nor in
    // the table gives false, so it goes to apply_flag and is refused before the next argument is
    // taken as its value.
    static const char* const kValued[] = {"-o", "--output", "--outdir", "--volumes", "--volume", "--models"};
    for (const char* v : kValued)
        if (name == v) return true;
    const OptionRow* row = cli_option(name);
    return row != nullptr && !is_switch(*row);
}

void apply_flag(const std::string& name, CliRequest& req) {
    if (name == "--estimate") {
        req.estimate = true;
        return;
    }
    const OptionRow* row = cli_option(name);
    if (row == nullptr) refuse_unknown(name);
    // Naming a kSwitchOff flag turns its option off, so it stores 0; a kSwitch flag stores 1.
    row->set(req.opts, OptionValue::of_number(row->cli == CliKind::kSwitchOff ? 0.0 : 1.0));
}

// Repeats are treated differently: a second -o is refused, --outdir, --volumes and --volume keep
// the last value, and --models adds up. The -o test works because an empty file name is never
// stored.
void apply_value(const std::string& name, const std::string& value, CliRequest& req) {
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
        int64_t n = 0;
        try {
            // The lower bound is 0, not 1, so that the old spelling gets through. The catch swaps
            // the general integer message for one that tells the user where counting starts.
            n = parse_integer(value, name, 0, std::numeric_limits<int64_t>::max());
        } catch (const UsageError&) {
            throw UsageError("--volume expects a volume number, counting from 1 (got " + quoted(value) + ")");
        }
        // Scripts written when volumes counted from 0 asked for the first
        // with 0; 0 names no volume now, so it can only mean that one.
        req.volume_zero = n == 0;
        // The request counts from 0: 3 is stored as 2, and both 1 and 0 are stored as 0.
        // volume_zero tells those two apart.
        req.volume = n == 0 ? 0 : n - 1;
    } else if (name == "--models") {
        add_models(value, req.models);
    } else if (const OptionRow* row = cli_option(name)) {
        row->set(req.opts, flag_value(*row, name, value));
    }
}

// "  --compute DEV         auto, cpu or cuda (default: auto)": the flag in
// a column of 22, the description's further lines below its first.
std::string option_help() {
    const size_t kColumn = 22;
    std::string text;
    for (const OptionRow* row : options_as_shown()) {
        if (row->flag == nullptr) continue;
        std::string usage = row->flag;
        if (row->value_name != nullptr) usage += std::string(" ") + row->value_name;
        // Pads the flag to the column: --compute DEV has 13 characters and gets 9 spaces. A usage
        // of 22 or more still gets one, so it does not run into its description.
        text += "  " + usage + std::string(usage.size() < kColumn ? kColumn - usage.size() : 1, ' ');
        for (const char* c = row->help; *c != '\0'; ++c) {
            text += *c;
            if (*c == '\n') text += std::string(kColumn + 2, ' ');
        }
        text += '\n';
    }
    return text;
}

// A lone "-" counts as an input name; anything longer that starts with a dash is an option, -5
// included.
bool is_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

const char* usage_text() {
    // Built on the first call and kept, so the returned pointer stays valid and the default models
    // named are those found at that moment. kUsageHead ends inside the --models entry, which
    // default_models_help continues, so the two must stay adjacent.
    static const std::string text = kUsageHead + default_models_help() + option_help() + kUsageTail + kBidsUsage;
    return text.c_str();
}

namespace {

CliRequest parse_request(const std::vector<std::string>& args);

}  // namespace

// Every refusal of the shared option rules is a command-line error here.
CliRequest parse_args(const std::vector<std::string>& args) {
    // The try covers the whole parse because the shared rules are used both when a value is stored
    // and in the checks at the end.
    try {
        return parse_request(args);
    } catch (const InputError& e) {
        throw UsageError(e.what());
    }
}

namespace {

CliRequest parse_request(const std::vector<std::string>& args) {
    CliRequest req;
    // Help and version are looked for before anything is checked, so --help works even beside a
    // wrong option. This scan does not know which arguments are values: the -h in "-o -h" counts
    // as help too.
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "-h" || arg == "--help") req.help = true;
        if (arg == "--version") req.version = true;
    }
    // The other fields still hold their defaults here, so a caller has to look at help and version
    // first.
    if (req.help || req.version) return req;

    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--" each argument is an input, so a file whose name starts with a dash can be
        // given.
        if (options_done || !is_option(arg)) {
            req.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // A false return leaves i untouched, so the same argument can be read again below. On
        // true, i is on the last argument used and the loop steps past it.
        if (parse_bids_option(args, i, req.bids)) continue;
        // "--name=value" and "--name value" are the same option.
        const size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        // With npos, substr keeps the whole argument. Only names with two dashes are cut at '=':
        // -o=x is looked up whole, not as -o with a value.
        const std::string name = arg.substr(0, eq);
        if (!takes_value(name)) {
            if (eq != std::string::npos) {
                // --nope=1 is reported as unknown and --estimate=1 as taking no value; without
                // this test both would get the second message.
                if (!is_known_flag(name)) refuse_unknown(name);
                throw UsageError("option " + quoted(name) + " takes no value");
            }
            apply_flag(name, req);
            continue;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else {
            if (i + 1 >= args.size()) throw UsageError("option " + quoted(name) + " needs a value");
            // The next argument is the value whatever it looks like, so --volume -1 reaches the
            // range check instead of being read as an option.
            value = args[++i];
        }
        apply_value(name, value, req);
    }

    // These checks need the whole line, as --tpm may come after --tpm-uint8. The BIDS check
    // refuses -o and --outdir for a BIDS run, so the output rules below concern plain runs; only a
    // BIDS run may go without inputs.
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
