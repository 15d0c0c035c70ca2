#include "core/memory/resource_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/machine/cgroup_memory.h"
#include "core/machine/cpu_budget.h"
#include "core/base/korv_log.h"
#include "core/machine/process_memory.h"
#include "core/machine/worker_threads.h"

namespace korv {
namespace {

constexpr int64_t kHostTightMib = 14335;  // below 14 GiB available
constexpr int64_t kGpuTightMib = 12287;   // below 12 GiB free
constexpr int64_t kGpuSmallMib = 8191;    // below 8 GiB: the smallest tiles
constexpr uint64_t kGpuPresetLimit = 6442450944ull;  // 6 GiB
constexpr int64_t kMib = 1024 * 1024;
// Of what the process may use, the share the prediction plans for. The
// rest covers what it does not model: page cache charged to a cgroup for
// the files read and written, allocator slack, the host's own growth.
constexpr int64_t kBudgetPercent = 80;

}  // namespace

int64_t read_host_mib(const char* meminfo_path) {
    std::FILE* f = std::fopen(meminfo_path, "r");
    if (!f) return 0;
    int64_t mib = 0;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "MemAvailable:", 13) == 0) {
            long kb = 0;
            if (std::sscanf(line, "MemAvailable: %ld kB", &kb) == 1) mib = kb / 1024;
            break;
        }
    }
    std::fclose(f);
    return mib;
}

std::optional<int64_t> query_gpu_mib() {
    std::FILE* pipe =
        popen("nvidia-smi --query-gpu=memory.free --format=csv,noheader,nounits 2>/dev/null", "r");
    if (!pipe) return std::nullopt;
    char line[64] = {0};
    const bool got_line = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    long mib = 0;
    if (!got_line || std::sscanf(line, "%ld", &mib) != 1) return std::nullopt;
    return mib;
}

bool is_gpu_request(const Opts& opts) {
    return opts.compute == "auto" || opts.compute == "cuda" || opts.compute == "tensorrt";
}

PresetOutcome apply_presets(Opts& opts, int64_t host_mib, std::optional<int64_t> gpu_mib,
                            unsigned hardware_threads) {
    PresetOutcome out;
    out.gpu_request = is_gpu_request(opts);
    out.auto_threads = opts.thread <= 0;
    const bool host_tight = host_mib >= 1 && host_mib <= kHostTightMib;
    const bool gpu_tight = gpu_mib && *gpu_mib >= 1 && *gpu_mib <= kGpuTightMib;
    out.host_preset = opts.lowmem || host_tight;
    out.gpu_preset = out.gpu_request && (opts.lowmem || gpu_tight);

    if (opts.lowmem && !opts.patch_given) {
        const bool small_gpu = out.gpu_request && gpu_mib && *gpu_mib >= 1 && *gpu_mib <= kGpuSmallMib;
        opts.patch = small_gpu ? std::array<int64_t, 3>{128, 128, 96} : std::array<int64_t, 3>{192, 192, 128};
    }
    if (out.host_preset && !opts.arena_given) opts.tuning.arena = false;
    if (out.gpu_preset) {
        if (!opts.cudnn_max_workspace_given) opts.tuning.cudnn_max_workspace = 0;
        if (!opts.gpu_mem_limit_given) opts.tuning.gpu_mem_limit = kGpuPresetLimit;
    }
    if (out.auto_threads) {
        const unsigned h = hardware_threads == 0 ? 4 : hardware_threads;
        const unsigned cap = out.host_preset ? 8 : 16;
        opts.thread = static_cast<int32_t>(h < cap ? h : cap);
    }
    return out;
}

std::string thread_source_text(const PresetOutcome& p, const Opts& opts, const CpuBudget& cpus) {
    if (!p.auto_threads) return "";
    // Below the budget the cap chose the count, not the mask or the quota.
    const CpuLimit limit = opts.thread < cpus.cpus ? CpuLimit::kMachine : cpus.limit;
    return std::string(" (") + cpu_limit_text(limit) + ")";
}

UsableMemory read_usable_memory() {
    UsableMemory m;
    m.available = read_host_mib() * kMib;
    m.resident = resident_bytes();
    if (const std::optional<CgroupLimit> limit = cgroup_memory_limit()) {
        m.cgroup_limit = limit->bytes;
        m.cgroup_file = limit->file;
        m.cgroup_held = limit->held;
    }
    // Within the group: what this process holds (part of the group's
    // usage) plus the group's room; never more than the limit.
    const int64_t group = m.cgroup_limit > 0
                              ? (m.cgroup_held > 0 ? std::min(m.cgroup_limit, m.cgroup_limit - m.cgroup_held +
                                                                                  m.resident)
                                                   : m.cgroup_limit)
                              : 0;
    const int64_t host = m.available > 0 ? m.available + m.resident : 0;
    if (host > 0 && group > 0)
        m.usable = std::min(host, group);
    else
        m.usable = host > 0 ? host : group;
    return m;
}

int64_t default_budget_mib(int64_t usable_bytes) {
    return usable_bytes > 0 ? usable_bytes / kMib * kBudgetPercent / 100 : 0;
}

std::string gb_text(int64_t bytes) {
    char text[32];
    if (bytes < (int64_t{1} << 30))
        std::snprintf(text, sizeof text, "%lld MB", static_cast<long long>((bytes + kMib / 2) / kMib));
    else
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(1 << 30));
    return text;
}

namespace {

void log_usable_memory(const UsableMemory& m, const Opts& opts) {
    std::string limit = m.cgroup_limit > 0 ? "cgroup limit " + gb_text(m.cgroup_limit) + " (" + m.cgroup_file + ")"
                                           : std::string("no cgroup limit");
    if (m.cgroup_limit > 0 && m.cgroup_held > 0) limit += ", " + gb_text(m.cgroup_held) + " of it in use";
    std::string budget = opts.max_memory_mib > 0 ? gb_text(opts.max_memory_mib * kMib) : std::string("none");
    log_tag("memory", "this process may use %s: MemAvailable %s, %s; budget %s%s",
            m.usable > 0 ? gb_text(m.usable).c_str() : "an unknown amount", gb_text(m.available).c_str(),
            limit.c_str(), budget.c_str(), opts.max_memory_given ? ", given" : "");
}

}  // namespace

void probe_resources(Opts& opts) {
    const UsableMemory usable = read_usable_memory();
    // The presets follow the host's free memory alone: a cgroup limit is
    // met by the budget, which keeps the arena (one per call, shared by
    // the ensemble, costs less than none).
    const int64_t host_mib = read_host_mib();
    if (!opts.max_memory_given) opts.max_memory_mib = default_budget_mib(usable.usable);
    const std::optional<int64_t> gpu_mib = is_gpu_request(opts) ? query_gpu_mib() : std::nullopt;
    const CpuBudget cpus = cpu_budget();
    const PresetOutcome p = apply_presets(opts, host_mib, gpu_mib, static_cast<unsigned>(cpus.cpus));
    use_worker_threads(opts.thread);
    if (!opts.verbose) return;
    log_tag("korvane", KORVANE_VERSION "  device=%s  threads=%d%s%s%s%s", opts.compute.c_str(), opts.thread,
            thread_source_text(p, opts, cpus).c_str(), opts.tpm ? "  tpm" : "",
            opts.tuning.arena ? "" : "  no-arena", opts.lowmem ? "  lowmem" : "");
    log_usable_memory(usable, opts);
    if (opts.lowmem || p.gpu_preset)
        log_hint("lowmem preset applied (%s)",
                 opts.lowmem ? "opts.lowmem=true" : "memory-tight host detected");
    else if (p.host_preset)  // a tight host alone changes less than the preset: say what
        log_hint("memory-tight host detected: %s", opts.tuning.arena
                                                       ? "threads capped at 8 (opts.arena keeps the CPU arena)"
                                                       : "CPU arena off, threads capped at 8");
}

}  // namespace korv
