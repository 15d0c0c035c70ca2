// The memory limit the kernel's control groups put on this process, as
// SLURM, container runtimes and systemd set it: cgroup v2's memory.max, or
// cgroup v1's memory.limit_in_bytes of the memory controller. Nothing here
// fails; a system without either (or files that do not parse) has no limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korv {

struct CgroupLimit {
    int64_t bytes = 0;  // the smallest limit on the way from the process's group to the root
    std::string file;   // the file that set it, for the console line
};

// Reads <root>/proc/self/cgroup and <root>/proc/self/mountinfo, then the
// limit files of the process's group and of every group above it up to the
// mount point (a limit on a parent binds its children: SLURM puts the limit
// on the job or step and the task in a child). cgroup v2 is read first;
// v1 when v2 has no memory controller for this process. "max" and v1's
// "unlimited" (a value of 2^62 or more) are no limit. `root` is "" on a
// real system; tests give a folder that mirrors the files.
std::optional<CgroupLimit> cgroup_memory_limit(const std::string& root = "");

}  // namespace korv
