// How many CPUs this process may keep busy: the machine's hardware
// threads, the affinity mask it runs under (taskset, a cpuset, SLURM's
// task binding) and the CPU time quota of its control group (a container's
// --cpus, SLURM's or systemd's CPUQuota), whichever is least. Every thread
// count of the module starts from here. Nothing here fails: a source that
// cannot be read does not limit.
#pragma once

#include <optional>
#include <string>

namespace korv {

// What decided the count, for the console line.
enum class CpuLimit {
    kMachine,       // all of the machine's hardware threads
    kCpuSet,        // the affinity mask holds fewer
    kCgroupQuota,   // the quota allows fewer still
};

struct CpuBudget {
    int cpus = 1;  // at least 1
    CpuLimit limit = CpuLimit::kMachine;
};

// The CPUs a quota allows, rounded up, at least 1; nothing for no quota
// ("max", v1's -1) or text that does not parse. cgroup v2's cpu.max holds
// "QUOTA PERIOD" ("150000 100000": 1.5 CPUs, so 2) or "max PERIOD"; v1
// keeps the two numbers in cpu.cfs_quota_us and cpu.cfs_period_us.
std::optional<int> cpus_of_cpu_max(const std::string& text);
std::optional<int> cpus_of_cfs_quota(const std::string& quota_text, const std::string& period_text);

// The least quota of the process's group and the groups above it (v2's
// cpu.max, else v1's cpu controller); nothing when none has one. `root` as
// for cgroup_folders: "" on a real system.
std::optional<int> cgroup_cpu_quota(const std::string& root = "");

// CPUs in this process's affinity mask; nothing when it cannot be read.
std::optional<int> affinity_cpus();

// The least of `hardware` (0: unknown), `affinity` and `quota`, and what
// set it (the mask when the quota ties it). An unknown machine counts as
// its mask, or 4 CPUs without one.
CpuBudget cpu_budget_of(unsigned hardware, std::optional<int> affinity, std::optional<int> quota);

// cpu_budget_of this process's hardware threads, mask and quota, measured
// now (a few small files: cheap enough for every call).
CpuBudget cpu_budget();

// The console text of where the count came from: "CPU set", "cgroup quota"
// or "auto" for the whole machine.
const char* cpu_limit_text(CpuLimit limit);

}  // namespace korv
