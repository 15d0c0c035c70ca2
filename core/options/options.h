// Per-call options of a segmentation, filled from defaults and then from the
// caller's settings (the host's opts struct, or the command line).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/options/engine_tuning.h"

namespace korv {

struct Opts {
    std::string compute = "auto";           // device request
    int32_t thread = 0;                     // <= 0: automatic
    std::array<int64_t, 3> patch = {256, 256, 192};  // {pz, py, px}
    float spacing = 0.75f;                  // inference voxel size, mm; see adopt_model_spacing
    int64_t classes = 18;                   // score planes the models produce
    int64_t out_classes = 18;               // output classes
    int32_t class_map = 0;                  // 1: six SPM tissue classes
    std::string trt_cache;
    bool verbose = true;
    EngineTuning tuning;
    bool tpm = false;                       // probability maps instead of labels
    float tpm_t = 1.0f;                     // softmax temperature
    // korvane-seg only (the module returns arrays and writes no file): maps
    // stored as uint8 round(p * 255) with scl_slope 1/255, SPM's way.
    bool tpm_uint8 = false;
    // The input checks of core/image/input_checks.h as [warn] lines of the call
    // (never an error, never a change of the result). korvane-seg --bids
    // turns them off: it flags each image in its table and warns naming it.
    bool input_warnings = true;
    bool upsample = false;                  // canonical grid at `spacing`
    // Also the image divided by the bias field the models' intensity
    // refinement estimates, in the input's grid (core/bias_corrected.h).
    bool bias_corrected = false;
    bool lowmem = false;
    // Memory budget of the whole process in MiB: the caller's, else the
    // resource probe's share of what the process may use; 0: none known.
    int64_t max_memory_mib = 0;
    bool max_memory_given = false;
    bool patch_given = false;
    bool spacing_given = false;
    bool arena_given = false;
    bool cudnn_max_workspace_given = false;
    bool gpu_mem_limit_given = false;
};

}  // namespace korv
