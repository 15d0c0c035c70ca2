// Free host and GPU memory, the memory this process may use (cgroup limit
// and available memory) with the default budget it gives, the low-memory presets they select, the worker
// thread count of every pool (from the CPUs the process may use) and the
// start-up banner. Runs once per segmentation, before
// any large buffer exists. Nothing here fails: unreadable sources leave the
// matching value unknown, which disables the matching preset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/machine/cpu_budget.h"
#include "core/options/options.h"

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

// What the whole process may hold, all in bytes: MemAvailable plus what the
// process holds already, capped by its cgroup's room (the limit less what
// the group holds, plus what this process holds). usable is 0 when
// neither can be read.
struct UsableMemory {
    int64_t usable = 0;
    int64_t available = 0;     // MemAvailable
    int64_t resident = 0;      // this process, when measured
    int64_t cgroup_limit = 0;  // 0: none
    std::string cgroup_file;   // the file that set the limit
    int64_t cgroup_held = 0;   // what the group holds now, this process included (0: unknown)
};
UsableMemory read_usable_memory();

// The default budget: a share of the usable memory that leaves room for
// what the prediction does not see (page cache of the files read and
// written, the host's own growth). 0 stays 0 (no budget).
int64_t default_budget_mib(int64_t usable_bytes);

// The console text of a byte count: GB of 2^30 bytes with one decimal
// ("2.7 GB"), below 1 GB whole MB of 2^20 bytes ("64 MB").
std::string gb_text(int64_t bytes);

// The presets as a pure function of the options and the measurements.
// hardware_threads is the CPUs the process may use (cpu_budget.h; 0 counts
// as 4).
// Values the caller gave (the *_given flags) are never overridden.
PresetOutcome apply_presets(Opts& opts, int64_t host_mib, std::optional<int64_t> gpu_mib,
                            unsigned hardware_threads);

// The banner's note on an automatic thread count: " (auto)" for the whole
// machine or a count the cap chose, " (CPU set)" or " (cgroup quota)" when
// those set it; "" for a count the caller gave.
std::string thread_source_text(const PresetOutcome& p, const Opts& opts, const CpuBudget& cpus);

// Measures, applies the presets and the default budget (opts.max_memory_mib
// unless the caller gave one) and the thread count (use_worker_threads),
// and prints the banner, the memory line and the hint.
void probe_resources(Opts& opts);

}  // namespace korv
