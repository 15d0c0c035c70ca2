#include "core/machine/cgroup_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/machine/cgroup_folders.h"

namespace korv {
namespace {

// v1 reports "no limit" as the largest page-aligned value below 2^63.
constexpr int64_t kUnlimitedFrom = int64_t{1} << 62;

// A limit file's value: bytes, or nothing for "max", unlimited or unreadable.
std::optional<int64_t> read_limit(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max") return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v <= 0 || v >= kUnlimitedFrom) return std::nullopt;
    return v;
}

// What a group's members hold, less the file cache the kernel drops first
// (inactive_file; v1 counts the group's subtree as total_inactive_file):
// what another process of the group keeps is not ours to plan with.
int64_t held_in(const std::string& dir, bool v2) {
    const std::optional<int64_t> used = read_limit(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    if (!used) return 0;
    std::ifstream stat(dir + "/memory.stat");
    int64_t reclaimable = 0;
    std::string key;
    long long value = 0;
    while (stat >> key >> value)
        if (key == (v2 ? "inactive_file" : "total_inactive_file")) reclaimable = value;
    return std::max<int64_t>(*used - std::max<int64_t>(reclaimable, 0), 0);
}

std::optional<CgroupLimit> limit_in(const std::string& root, bool v2) {
    const std::vector<std::string> folders = cgroup_folders(root, v2, "memory");
    const std::string file_name = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    // v2 without the memory controller enabled for this group has no
    // memory.max at all: then v1 is asked.
    if (folders.empty() || !std::ifstream(folders.front() + file_name)) return std::nullopt;
    std::optional<CgroupLimit> best;
    for (const std::string& folder : folders) {
        const std::string file = folder + file_name;
        if (const std::optional<int64_t> v = read_limit(file)) {
            const CgroupLimit here{*v, file.substr(root.size()), held_in(folder, v2)};
            if (!best || here.room() < best->room()) best = here;
        }
    }
    return best;
}

}  // namespace

std::optional<CgroupLimit> cgroup_memory_limit(const std::string& root) {
    if (std::optional<CgroupLimit> v2 = limit_in(root, true)) return v2;
    return limit_in(root, false);
}

}  // namespace korv
