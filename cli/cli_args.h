// Command line of korvane-seg: options with the meaning, defaults and
// checks of the host module's opts struct, the input files and where the
// results go.
//
// Any problem with the command line itself is a UsageError (exit status 2);
// nothing has been read or written when it is thrown.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/bids_args.h"
#include "core/options/options.h"

namespace korv {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CliRequest {
    Opts opts;                        // module defaults, then the options given
    std::vector<std::string> models;  // empty: the default model
    std::vector<std::string> inputs;  // in command-line order
    std::string output;               // -o: the one output file
    std::string outdir;               // --outdir: folder for named outputs
    std::string volumes;              // --volumes: CSV of tissue volumes
    // --volume N: which volume of 4-D inputs. N counts from 1, as
    // korvane_read's volume does; held here from 0, as the reader counts.
    std::optional<int64_t> volume;
    bool volume_zero = false;         // --volume 0 was given: read as the first
    BidsRequest bids;                 // --bids and its options
    bool estimate = false;            // --estimate: predict the memory, segment nothing
    bool help = false;
    bool version = false;
};

// args excludes the program name. --help and --version end the parse early
// (the rest of the line is not checked); otherwise at least one input is
// required and the stage options are checked as the module checks them.
CliRequest parse_args(const std::vector<std::string>& args);

// The text of --help.
const char* usage_text();

}  // namespace korv
