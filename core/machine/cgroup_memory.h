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
    int64_t bytes = 0;  // the limit of the group with the least room left
    std::string file;   // the file that set it, for the console line
    // What that group's members hold now, page cache that can be reclaimed
    // cheaply not counted (v2 memory.current, v1 memory.usage_in_bytes,
    // less inactive_file of memory.stat); 0 when it cannot be read. This
    // process's own memory is part of it.
    int64_t held = 0;
    int64_t room() const { return bytes > held ? bytes - held : 0; }
};

// Reads <root>/proc/self/cgroup and <root>/proc/self/mountinfo, then the
// limit files of the process's group and of every group above it up to the
// mount point (a limit on a parent binds its children: SLURM puts the limit
// on the job or step and the task in a child), each with what its members
// already hold: of several limits the one with the least room binds
// (neighbours in one SLURM allocation share its limit). cgroup v2 is read first;
// v1 when v2 has no memory controller for this process. "max" and v1's
// "unlimited" (a value of 2^62 or more) are no limit. `root` is "" on a
// real system; tests give a folder that mirrors the files.
std::optional<CgroupLimit> cgroup_memory_limit(const std::string& root = "");

}  // namespace korv
