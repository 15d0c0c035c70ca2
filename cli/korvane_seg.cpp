// korvane-seg: segments NIfTI images from the shell with the host module's
// pipeline, options and console lines. Console lines go to standard error;
// standard output carries only --help, --version and --estimate's figures.
//
// Exit status: 0 when every input was segmented, 1 when any failed (a
// failed input is reported and the others still run), 2 for a command-line
// error, detected before anything is read or written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/bids_args.h"
#include "cli/cli_args.h"
#include "cli/estimate_file.h"
#include "core/base/call_stages.h"
#include "core/base/korv_log.h"
#include "core/files/pending_removals.h"
#include "core/files/temporary_file.h"
#include "core/inference/intensity_refinement.h"
#include "core/memory/call_memory.h"
#include "core/models/model_spacing.h"
#include "core/nifti/nifti_io.h"
#include "core/segment/pipeline.h"
#include "core/segment/segment_nifti.h"
#include "study/bids_run.h"
#include "study/output_files.h"
#include "study/segment_outputs.h"
#include "study/study_error.h"
#include "study/tissue_legend.h"
#include "study/volume_report.h"

namespace korv {
namespace {

struct Plan {
    CliRequest req;
    std::vector<std::string> outputs;
};

// Everything that can be refused without touching a file.
Plan plan(const std::vector<std::string>& args) {
    Plan p;
    p.req = parse_args(args);
    if (p.req.help || p.req.version || !p.req.bids.dataset.empty()) return p;
    p.outputs = plan_outputs(p.req.inputs, p.req.output, p.req.outdir, p.req.opts.tpm, p.req.opts.bias_corrected);
    // --outdir is created when missing; any other folder must exist, so that
    // a typo fails now rather than after the first segmentation.
    std::vector<std::string> written;
    if (p.req.outdir.empty()) {
        written = p.outputs;
        for (const std::string& out : p.outputs) written.push_back(mask_name_for(out));
        if (p.req.opts.bias_corrected)
            for (const std::string& out : p.outputs) written.push_back(bias_corrected_name_for(out));
    }
    if (!p.req.volumes.empty()) written.push_back(p.req.volumes);
    for (const std::string& out : written) {
        std::error_code ec;
        if (std::filesystem::is_directory(out, ec))
            throw UsageError("output " + out + " is a folder; give a file name (or use --outdir)");
        const std::filesystem::path folder = std::filesystem::path(out).parent_path();
        const bool in_outdir = !p.req.outdir.empty() && std::filesystem::weakly_canonical(folder, ec) ==
                                                            std::filesystem::weakly_canonical(p.req.outdir, ec);
        if (!folder.empty() && !in_outdir && !std::filesystem::is_directory(folder, ec))
            throw UsageError("output folder does not exist: " + folder.string());
    }
    // The writer tells compression by the name; any other name would be a
    // guess at what the user wanted.
    for (const std::string& out : p.outputs)
        if (const std::string problem = nifti_output_problem(out); !problem.empty()) throw UsageError(problem);
    if (!p.req.volumes.empty()) {
        refuse_overwrite(p.req.volumes, p.req.inputs,
                         "--volumes " + p.req.volumes + " is an input; refusing to overwrite it");
        refuse_overwrite(p.req.volumes, p.outputs, "--volumes " + p.req.volumes + " is also an image output");
        for (const std::string& out : p.outputs) {
            refuse_overwrite(p.req.volumes, {mask_name_for(out)},
                             "--volumes " + p.req.volumes + " is also the brain mask of " + out);
            if (p.req.opts.bias_corrected)
                refuse_overwrite(p.req.volumes, {bias_corrected_name_for(out)},
                                 "--volumes " + p.req.volumes + " is also the bias-corrected image of " + out);
        }
    }
    return p;
}

void write_volumes(const std::string& path, const std::vector<VolumeRow>& rows, const Opts& opts) {
    const std::string csv = volume_csv(rows, class_legend(opts));
    write_bytes_atomically(path, csv.data(), csv.size());
}

// --estimate: one line per input and the request for the largest, on
// standard output; nothing is written.
int estimate_all(const CliRequest& req, const ModelSet& models, const Opts& opts) {
    int64_t largest = 0;
    size_t failed = 0;
    for (const std::string& input : req.inputs) {
        try {
            largest = std::max(largest, estimate_file(input, models, opts, req.volume));
        } catch (const std::exception& e) {
            ++failed;
            log_warn("%s failed: %s", input.c_str(), e.what());
        }
    }
    if (largest > 0) std::printf("request %lldM\n", static_cast<long long>(memory_request_mib(largest)));
    return failed > 0 ? 1 : 0;
}

int segment_all(const Plan& p) {
    const CliRequest& req = p.req;
    set_verbose(req.opts.verbose);
    Opts opts = req.opts;
    // Read once for every input: each is segmented with the bytes read
    // here, whatever happens to the files meanwhile.
    ModelSet models;
    try {
        if (!req.outdir.empty() && !req.estimate) std::filesystem::create_directories(req.outdir);
        models = ModelSet::read(resolve_models(req.models, opts));
        adopt_model_spacing(opts, models);
        if (opts.bias_corrected) require_bias_field(models, opts.classes);
    } catch (const std::exception& e) {
        log_warn("nothing segmented: %s", e.what());
        return 1;
    }
    if (req.estimate) return estimate_all(req, models, opts);

    const size_t n = req.inputs.size();
    size_t failed = 0;
    bool table_failed = false;
    std::vector<VolumeRow> rows;
    for (size_t i = 0; i < n; ++i) {
        const std::string& input = req.inputs[i];
        log_tag("input", "%s  (%zu of %zu)", input.c_str(), i + 1, n);
        try {
            SegmentTargets targets;
            (opts.tpm ? targets.maps : targets.labels) = p.outputs[i];
            targets.mask = mask_name_for(p.outputs[i]);
            if (opts.bias_corrected) targets.corrected = bias_corrected_name_for(p.outputs[i]);
            const NiftiSegmentation done = segment_nifti(input, models, opts, req.volume);
            write_segment_outputs(done, targets, opts);
            mark_call_stage("writing");
            if (const std::string stages = call_stages_text(); !stages.empty()) log_report(stages.c_str());
            rows.push_back({input, p.outputs[i], done.label_ml, done.prob_ml});
            log_tag("saved", "%s", p.outputs[i].c_str());
            log_tag("saved", "%s", targets.mask.c_str());
            if (!targets.corrected.empty()) log_tag("saved", "%s", targets.corrected.c_str());
        } catch (const std::exception& e) {
            ++failed;
            log_warn("%s failed: %s", input.c_str(), e.what());
        }
        if (req.volumes.empty()) continue;
        // Rewritten after every input, so an interrupted batch still leaves
        // a complete table of what was finished.
        try {
            write_volumes(req.volumes, rows, opts);
        } catch (const std::exception& e) {
            table_failed = true;
            log_warn("volume table not written: %s", e.what());
        }
    }
    if (failed > 0) log_warn("%zu of %zu inputs failed", failed, n);
    return failed > 0 || table_failed ? 1 : 0;
}

// A problem of the command line: it says so, and how to get help.
int usage_failure(const char* message) {
    std::fprintf(stderr, "korvane-seg: %s\nTry 'korvane-seg --help' for more information.\n", message);
    return 2;
}

int run(const std::vector<std::string>& args) {
    Plan p;
    try {
        p = plan(args);
    } catch (const UsageError& e) {
        return usage_failure(e.what());
    } catch (const StudyInputError& e) {
        return usage_failure(e.what());
    }
    if (p.req.help) {
        std::fputs(usage_text(), stdout);
        return 0;
    }
    if (p.req.version) {
        std::printf("korvane-seg %s\n", KORVANE_VERSION);
        return 0;
    }
    remove_temporary_on_interrupt();
    if (p.req.volume_zero)
        log_warn("--volume 0 is read as --volume 1, the first volume: volumes count from 1, as korvane_read "
                 "counts them");
    if (!p.req.bids.dataset.empty()) {
        try {
            StudyRequest study = study_request(p.req);
            // Sizing memory on a login node must not segment the study there.
            if (p.req.estimate)
                study.estimate = [&p](const std::string& path, const std::string& shown,
                                      const ModelSet& models, const Opts& opts) {
                    return estimate_file(path, models, opts, p.req.volume, shown);
                };
            return run_bids(study);
        } catch (const StudyInputError& e) {
            return usage_failure(e.what());
        }
    }
    return segment_all(p);
}

}  // namespace
}  // namespace korv

int main(int argc, char** argv) {
    korv::set_line_sink(nullptr);  // console lines on standard error
    setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 0);
    try {
        return korv::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane-seg: %s\n", e.what());
        return 1;
    }
}
