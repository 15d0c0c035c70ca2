// Where the kernel's control groups keep this process's limits: the folder
// of its group and of every group above it, up to what the mount shows.
// SLURM, container runtimes and systemd put a limit on a job, a step or a
// slice and the process in a child, so a limit anywhere on the way binds.
#pragma once

#include <string>
#include <vector>

namespace korv {

// Reads <root>/proc/self/cgroup and <root>/proc/self/mountinfo. With `v2`,
// the unified hierarchy; else the v1 hierarchy that carries `controller`
// ("memory", "cpu"). Folders come from the process's own group up to the
// mount point, each as <root> + path; empty when the hierarchy is not
// mounted or the process has no group in it. A group outside what the
// mount shows (a container that sees only its own subtree) is the mount
// itself. `root` is "" on a real system; tests give a folder that mirrors
// the files.
std::vector<std::string> cgroup_folders(const std::string& root, bool v2, const std::string& controller);

}  // namespace korv
