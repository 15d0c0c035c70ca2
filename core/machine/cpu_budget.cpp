#include "core/machine/cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/machine/cgroup_folders.h"

namespace korv {
namespace {

// What the machine counts as when the standard library cannot tell.
constexpr int kUnknownMachineCpus = 4;
// The affinity mask of a machine with more CPUs than cpu_set_t holds is
// read into a larger set; beyond this many it is not read at all.
constexpr int kMaxMaskCpus = 1 << 16;

// A positive whole number that is all of `text` (surrounding white space
// aside).
std::optional<long long> positive_number(const std::string& text) {
    std::istringstream in(text);
    std::string word, rest;
    if (!(in >> word) || (in >> rest)) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(word.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v <= 0) return std::nullopt;
    return v;
}

std::optional<int> quota_cpus(long long quota, long long period) {
    const long long cpus = quota / period + (quota % period != 0);
    return static_cast<int>(std::min<long long>(std::max<long long>(cpus, 1), kMaxMaskCpus));
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<int> least(std::optional<int> a, std::optional<int> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

std::optional<int> cpus_of_cpu_max(const std::string& text) {
    std::istringstream in(text);
    std::string quota, period, rest;
    if (!(in >> quota >> period) || (in >> rest) || quota == "max") return std::nullopt;
    const std::optional<long long> q = positive_number(quota), p = positive_number(period);
    if (!q || !p) return std::nullopt;
    return quota_cpus(*q, *p);
}

std::optional<int> cpus_of_cfs_quota(const std::string& quota_text, const std::string& period_text) {
    // -1 is v1's "no quota"; positive_number refuses it with every other
    // text that is not a quota.
    const std::optional<long long> q = positive_number(quota_text), p = positive_number(period_text);
    if (!q || !p) return std::nullopt;
    return quota_cpus(*q, *p);
}

std::optional<int> cgroup_cpu_quota(const std::string& root) {
    std::optional<int> cpus;
    const std::vector<std::string> v2 = cgroup_folders(root, true, "cpu");
    for (const std::string& folder : v2)
        if (std::ifstream(folder + "/cpu.max")) cpus = least(cpus, cpus_of_cpu_max(file_text(folder + "/cpu.max")));
    if (cpus) return cpus;
    // A hybrid system keeps the cpu controller on v1 while v2 is mounted.
    for (const std::string& folder : cgroup_folders(root, false, "cpu"))
        cpus = least(cpus, cpus_of_cfs_quota(file_text(folder + "/cpu.cfs_quota_us"),
                                             file_text(folder + "/cpu.cfs_period_us")));
    return cpus;
}

std::optional<int> affinity_cpus() {
    for (int n = CPU_SETSIZE; n <= kMaxMaskCpus; n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return std::nullopt;
        const size_t bytes = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = CPU_COUNT_S(bytes, set);
        const int error = errno;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? std::optional<int>(count) : std::nullopt;
        if (error != EINVAL) return std::nullopt;  // EINVAL: the kernel's mask is larger than the set
    }
    return std::nullopt;
}

CpuBudget cpu_budget_of(unsigned hardware, std::optional<int> affinity, std::optional<int> quota) {
    CpuBudget b;
    b.cpus = hardware > 0 ? static_cast<int>(std::min<unsigned>(hardware, kMaxMaskCpus))
                          : affinity.value_or(kUnknownMachineCpus);
    if (affinity && *affinity > 0 && *affinity < b.cpus) b = {*affinity, CpuLimit::kCpuSet};
    // A quota that ties the mask leaves it the mask's: taskset's two CPUs
    // are what the user sees.
    if (quota && *quota > 0 && *quota < b.cpus) b = {*quota, CpuLimit::kCgroupQuota};
    return b;
}

CpuBudget cpu_budget() {
    // The standard library counts the machine's CPUs, not those of the
    // mask or the quota: alone it oversubscribes every shared node.
    return cpu_budget_of(std::thread::hardware_concurrency(), affinity_cpus(), cgroup_cpu_quota());
}

const char* cpu_limit_text(CpuLimit limit) {
    switch (limit) {
        case CpuLimit::kCpuSet: return "CPU set";
        case CpuLimit::kCgroupQuota: return "cgroup quota";
        case CpuLimit::kMachine: break;
    }
    return "auto";
}

}  // namespace korv
