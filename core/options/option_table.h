// Every option of a segmentation in one table, one row per option: its key
// in the host's opts struct, its korvane-seg flag, the kind of value each
// front end reads, the member of a sidecar's "Options" that records it,
// whether it changes the results, its --help lines, and the setter that
// gives a value its meaning (aliases, checks and their exact messages).
// The host's read_opts, korvane-seg's parser and --help, the sidecar and
// the rerun digest all walk this table, so an option added here reaches
// every one of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/options/options.h"

namespace korv {

// How the host reads the option's field of the opts struct. What the value
// then means is the setter's business.
enum class HostKind {
    kNone,          // not a key of the opts struct
    kText,          // a char array; anything else is "korvane:type"
    kTextOrNumber,  // a char array as text, anything else by its first element
    kNumber,        // the first element as a double
    kTriple,        // a double array of exactly three elements, in element order
};

// How korvane-seg turns the text after the flag into a value. The command
// line is stricter than the host: numbers must be whole numbers or decimals
// without trailing text.
enum class CliKind {
    kNone,        // no flag
    kSwitch,      // takes no value; sets 1
    kSwitchOff,   // takes no value; sets 0
    kText,        // the text as given
    kInteger,     // a whole number within 32 bits
    kNumber,      // a decimal number
    kClassCount,  // a whole number, else the text
    kTriple,      // three whole numbers separated by commas
    kZeroOne,     // 0 or 1
    kDevice,      // N or P:N, each part a whole number within 32 bits
    kMemory,      // a size with a binary unit K, M, G or T (MiB without one)
};

// Whether a value changes the voxels written, and so the rerun digest.
enum class Effect {
    kNone,            // same voxels whatever the value (threads, console, engine tuning)
    kResults,         // always a line of the digest
    kResultsWhenSet,  // a line only when the value is not the default: such
                      // options joined the digest after sidecars recorded it,
                      // and images done with the default must stay done
};

// A value as a front end read it for a setter: text, one number, or
// several numbers.
struct OptionValue {
    bool is_text = false;
    std::string text;            // is_text
    std::vector<double> numbers;  // otherwise: one number, or the elements of a vector

    static OptionValue of_text(std::string t) {
        OptionValue v;
        v.is_text = true;
        v.text = std::move(t);
        return v;
    }
    static OptionValue of_number(double n) { return of_numbers({n}); }
    static OptionValue of_numbers(std::vector<double> n) {
        OptionValue v;
        v.numbers = std::move(n);
        return v;
    }
};

// A value as the sidecar records it: JSON as it stands, or a text that the
// writer quotes. The digest takes the text unquoted.
struct RecordedValue {
    std::string text;
    bool is_text = false;
};

struct OptionRow {
    const char* name;        // the opts struct's key, and the option's name in the digest
    HostKind host;
    const char* flag;        // korvane-seg's flag; nullptr: none
    CliKind cli;
    const char* value_name;  // the flag's value in --help ("DEV"); nullptr for switches
    const char* help;        // the flag's --help description; '\n' between its lines
    const char* json;        // member of the sidecar's "Options"
    Effect effect;
    // Places in the sidecar's "Options" and in --help, and of the option's
    // line in the digest (0: none). They are older than this table and keep
    // sidecars and digests as they were; the table itself is in the order
    // the host reads the keys, which decides which of two settings wins.
    int shown_at;
    int digest_at;
    void (*set)(Opts& opts, const OptionValue& value);  // nullptr: follows from another option
    RecordedValue (*record)(const Opts& opts);
};

// Every row, in the order the host reads the keys.
const std::vector<OptionRow>& option_table();

// The row of a key of the host's opts struct, or of a korvane-seg flag
// ("--tpm-t"); nullptr when there is none.
const OptionRow* host_option(const std::string& key);
const OptionRow* cli_option(const std::string& flag);

// Rows sorted by shown_at, or by digest_at (only those with a digest line).
std::vector<const OptionRow*> options_as_shown();
std::vector<const OptionRow*> options_in_digest();

// Every option as a JSON object, one member a line at indent + 2 spaces,
// the closing brace at `indent`. `quote` makes a JSON string of a text.
std::string options_json_object(const Opts& opts, const std::string& indent,
                                std::string (*quote)(const std::string&));

// One "name value" line per option that changes results (see Effect).
std::string settings_digest_lines(const Opts& opts);

}  // namespace korv
