/*
 * Recognises the options of a BIDS run, checks them against the rest of the command line and turns
 * the result into a StudyRequest. The main parser offers an option to parse_bids_option first and
 * handles it itself when that returns false. The two share the index i, which ends on the last
 * argument used. Once the whole line is read, check_bids_request refuses conflicts, so
 * study_request can copy the fields without checking again.
 */
#include "cli/bids_args.h"

#include <cctype>

#include "cli/cli_args.h"

namespace korv {

const char kBidsUsage[] =
    "\n"
    "BIDS datasets:\n"
    "  --bids DATASET        segment the T1w images sub-*/[ses-*/]anat/*_T1w.nii[.gz]\n"
    "                        of a BIDS dataset; INPUTs, when given, pick images of it\n"
    "  --out DIR             derivatives folder: per image _dseg.nii.gz, its JSON\n"
    "                        sidecar, a QC picture (with --bias-corrected also\n"
    "                        _desc-preproc_T1w.nii.gz and .json); for the run\n"
    "                        volumes.tsv, index.html, dseg.tsv and\n"
    "                        dataset_description.json\n"
    "  --participant-label L...  only these subjects (01 or sub-01)\n"
    "  --session S...        only these sessions\n"
    "  --force               redo images whose outputs match this run's settings\n"
    "  --list                print the images still to do, one per line, and stop\n"
    "  --tpm-float           with --tpm: float32 _probseg maps (default in a BIDS\n"
    "                        run: uint8 as with --tpm-uint8, a quarter of the size)\n"


    "  --no-report           do not rebuild volumes.tsv and index.html\n"
    "  --report-only         only rebuild volumes.tsv and index.html\n"
    "A run that writes volumes.tsv exits with 1 while it holds a failed image.\n";

// Must be kept in step with parse_bids_option: a switch added there but not here gets no spelling
// suggestion, and its --flag=value form is refused as unknown rather than as taking no value.
const std::vector<std::string>& bids_flags() {
    static const std::vector<std::string> flags = {"--bids",  "--out",  "--participant-label", "--session",
                                                   "--force", "--list", "--report-only",       "--no-report",
                                                   "--tpm-float"};
    return flags;
}

namespace {

// A BIDS label is letters and digits, here also with its "sub-" or "ses-"
// prefix. The list ends at the first argument that is not one, so that
// image names may follow it.
bool label_follows(const std::vector<std::string>& args, size_t i, const std::string& prefix) {
    if (i + 1 >= args.size()) return false;
    std::string label = args[i + 1];
    // The prefix is dropped once, so 01 and sub-01 both pass for "sub-", while a bare sub- leaves
    // nothing and is refused. A following option or file name ends the list by its '-' or '.':
    // --out and scan.nii are no labels.
    if (label.rfind(prefix, 0) == 0) label = label.substr(prefix.size());
    if (label.empty()) return false;
    for (char c : label)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Reads both forms: --out=maps returns maps and leaves i alone, --out maps moves i to the value.
// The caller has already matched name, so a '=' right after it marks the first form.
std::string single_value(const std::vector<std::string>& args, size_t& i, const std::string& name) {
    const std::string& arg = args[i];
    if (arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
    if (i + 1 >= args.size()) throw UsageError("option '" + name + "' needs a value");
    return args[++i];
}

// The '=' keeps longer names apart: --output and --outdir begin with --out but belong to the
// per-file options and must not match here.
bool is(const std::string& arg, const std::string& name) {
    return arg == name || (arg.rfind(name + "=", 0) == 0);
}

}  // namespace

bool parse_bids_option(const std::vector<std::string>& args, size_t& i, BidsRequest& bids) {
    const std::string& arg = args[i];
    // These switches match only as whole arguments, so --force=1 is left to the main parser, which
    // refuses it as an option that takes no value.
    bool* flag = arg == "--force" ? &bids.force : arg == "--list" ? &bids.list
               : arg == "--report-only" ? &bids.report_only : arg == "--no-report" ? &bids.no_report
               : arg == "--tpm-float" ? &bids.tpm_float : nullptr;
    if (flag != nullptr) {
        *flag = true;
        return true;
    }
    if (is(arg, "--bids") || is(arg, "--out")) {
        const bool dataset = is(arg, "--bids");
        const std::string value = single_value(args, i, dataset ? "--bids" : "--out");
        if (value.empty()) throw UsageError(std::string(dataset ? "--bids" : "--out") + " needs a folder name");
        (dataset ? bids.dataset : bids.out) = value;
        return true;
    }
    if (arg == "--participant-label" || arg == "--session") {
        std::vector<std::string>& list = arg == "--session" ? bids.sessions : bids.participants;
        // Comparing with the size at entry lets a repeated option add to the list, yet demands at
        // least one label each time. Labels are stored as typed, prefix included.
        const size_t before = list.size();
        const std::string prefix = arg == "--session" ? "ses-" : "sub-";
        while (label_follows(args, i, prefix)) list.push_back(args[++i]);
        if (list.size() == before) throw UsageError("option '" + arg + "' needs at least one label");
        return true;
    }
    return false;
}

void check_bids_request(const CliRequest& req) {
    const BidsRequest& b = req.bids;
    // Without a dataset, a BIDS option is an error; otherwise --force on a plain run would pass
    // without effect. Plain runs return below, so the later rules apply to BIDS runs only.
    const bool any = !b.out.empty() || !b.participants.empty() || !b.sessions.empty() || b.force || b.list ||
                     b.report_only || b.no_report || b.tpm_float;
    if (b.dataset.empty()) {
        if (any) throw UsageError("--out, --participant-label, --session, --force, --list, --report-only, "
                                  "--no-report and --tpm-float belong to a BIDS run; give --bids DATASET");
        return;
    }
    if (b.tpm_float && !req.opts.tpm) throw UsageError("--tpm-float stores the maps of --tpm; give --tpm too");
    if (b.tpm_float && req.opts.tpm_uint8) throw UsageError("--tpm-float and --tpm-uint8 conflict: give one of them");
    if (b.out.empty()) throw UsageError("--bids needs --out DIR, the derivatives folder");
    if (!req.output.empty() || !req.outdir.empty() || !req.volumes.empty())
        throw UsageError("-o, --outdir and --volumes do not apply to --bids; outputs go to --out");
    // Derivatives lie on the grid of their input; QC pictures overlay them.
    if (req.opts.upsample) throw UsageError("--upsample does not apply to --bids: derivatives keep the input's grid");
    if (b.report_only && (b.no_report || b.list || b.force || req.estimate))
        throw UsageError("--report-only runs alone: not with --no-report, --list, --force or --estimate");
    if (req.estimate && b.list)
        throw UsageError("--estimate and --list both only look: give one of them");
}

// Expects a request that has passed check_bids_request: --tpm-float together with --tpm-uint8 is
// not looked for again here. The volume is copied as stored, counted from 0.
StudyRequest study_request(const CliRequest& req) {
    StudyRequest study;
    study.dataset = req.bids.dataset;
    study.out = req.bids.out;
    study.participants = req.bids.participants;
    study.sessions = req.bids.sessions;
    study.images = req.inputs;
    study.force = req.bids.force;
    study.list = req.bids.list;
    study.report_only = req.bids.report_only;
    study.no_report = req.bids.no_report;
    study.opts = req.opts;
    // A study keeps a map per class and subject: a byte each (SPM's storage,
    // within 1/510 of the probability) unless float is asked for.
    if (study.opts.tpm && !req.bids.tpm_float) study.opts.tpm_uint8 = true;
    study.models = req.models;
    study.volume = req.volume;
    return study;
}

}  // namespace korv
