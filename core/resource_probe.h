// Free host and GPU memory, the low-memory presets they select, the worker
// thread count and the start-up banner. Runs once per segmentation, before
// any large buffer exists. Nothing here fails: unreadable sources leave the
// matching value unknown, which disables the matching preset.
#pragma once

#include <cstdint>
#include <optional>

#include "core/options.h"

namespace korv {

// What the presets decided, for the banner, the hint and tests.
struct PresetOutcome {
    bool gpu_request = false;   // compute is exactly "auto", "cuda" or "tensorrt"
    bool host_preset = false;   // lowmem, or 1 <= host MiB <= 14335
    bool gpu_preset = false;    // GPU request and (lowmem, or 1 <= GPU MiB <= 12287)
    bool auto_threads = false;  // thread <= 0 on entry
};

// MemAvailable of /proc/meminfo in MiB; 0 when it cannot be read.
int64_t read_host_mib(const char* meminfo_path = "/proc/meminfo");

// Free memory of the first GPU nvidia-smi lists, in MiB; empty when the
// command is missing or prints no number.
std::optional<int64_t> query_gpu_mib();

bool is_gpu_request(const Opts& opts);

// The presets as a pure function of the options and the measurements.
// hardware_threads is what the standard library reports (0 counts as 4).
// Values the caller gave (the *_given flags) are never overridden.
PresetOutcome apply_presets(Opts& opts, int64_t host_mib, std::optional<int64_t> gpu_mib,
                            unsigned hardware_threads);

// Measures, applies the presets, and prints the banner and the hint.
void probe_resources(Opts& opts);

}  // namespace korv
