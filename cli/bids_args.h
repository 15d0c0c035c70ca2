// The command line of a BIDS run: --bids DATASET --out DERIVATIVES with the
// selection and rerun options. Kept apart from the per-file options so that
// a plain korvane-seg command line means what it always meant.
#pragma once

#include <string>
#include <vector>

#include "study/study_request.h"

namespace korv {

struct CliRequest;

struct BidsRequest {
    std::string dataset;                    // --bids
    std::string out;                        // --out
    std::vector<std::string> participants;  // --participant-label, "01" or "sub-01"
    std::vector<std::string> sessions;      // --session
    bool force = false;                     // redo images already done
    bool list = false;                      // print the images still to do, segment nothing
    bool report_only = false;               // only the study table and index.html
    bool no_report = false;                 // segment, but leave the table to a later run
    bool tpm_float = false;                 // --tpm maps as float32 rather than a byte each
};

// When args[i] is an option of a BIDS run, consumes it (and its values,
// moving i to the last one used) and returns true. --participant-label and
// --session take the following arguments that are labels (letters and
// digits, optionally with the prefix).
bool parse_bids_option(const std::vector<std::string>& args, size_t& i, BidsRequest& bids);

// The checks of the whole line once it is read; UsageError on conflict.
void check_bids_request(const CliRequest& req);

// The BIDS run a checked command line asks for: its BIDS options, the
// stage options, the models, --volume, and the INPUTs as images to pick.
StudyRequest study_request(const CliRequest& req);

extern const char kBidsUsage[];

// Every flag parse_bids_option takes, for "did you mean".
const std::vector<std::string>& bids_flags();

}  // namespace korv
