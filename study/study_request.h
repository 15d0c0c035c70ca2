// What a BIDS run needs to know, whichever front end asks for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/models/model_set.h"
#include "core/options/options.h"

namespace korv {

struct StudyRequest {
    std::string dataset;                    // the BIDS dataset folder
    std::string out;                        // the derivatives folder
    std::vector<std::string> participants;  // "01" or "sub-01"; empty: all
    std::vector<std::string> sessions;      // "1" or "ses-1"; empty: all
    // Images of the dataset to run (relative to it, or paths to the files);
    // empty: every image selected above.
    std::vector<std::string> images;
    bool force = false;        // redo images already done
    bool list = false;         // print the images still to do, segment nothing
    bool report_only = false;  // only the study table and index.html
    bool no_report = false;    // segment, but leave the table to a later run
    Opts opts;                       // the checked options of every image
    std::vector<std::string> models; // model files or published names as given; empty: the default model
    std::optional<int64_t> volume;   // which volume of 4-D inputs
    // Set: the run only estimates. Each image it would segment (those --list
    // prints) is handed to it, as its file and its name in the dataset, with
    // the run's model files and options; it returns the predicted peak in
    // bytes. Nothing is written.
    std::function<int64_t(const std::string& path, const std::string& shown, const ModelSet& models,
                          const Opts& opts)>
        estimate;
};

}  // namespace korv
