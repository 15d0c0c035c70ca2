#include "core/cgroup_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace korv {
namespace {

// v1 reports "no limit" as the largest page-aligned value below 2^63.
constexpr int64_t kUnlimitedFrom = int64_t{1} << 62;

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    if (!text.empty() && text.back() == sep) parts.emplace_back();
    return parts;
}

bool has_item(const std::string& list, const std::string& item) {
    for (const std::string& entry : split(list, ','))
        if (entry == item) return true;
    return false;
}

// A cgroup mount: where the hierarchy is mounted and which of its groups
// the mount shows at that place (not "/" inside some containers).
struct Mount {
    std::string point;
    std::string group_root;
};

// mountinfo: "id parent major:minor root point options [optional...] - fstype source super-options".
std::optional<Mount> find_mount(const std::string& mountinfo_path, bool v2) {
    std::ifstream in(mountinfo_path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream head(line.substr(0, dash));
        std::istringstream tail(line.substr(dash + 3));
        std::string id, parent, device, group_root, point, fstype, source, super_options;
        if (!(head >> id >> parent >> device >> group_root >> point)) continue;
        if (!(tail >> fstype >> source)) continue;
        tail >> super_options;
        if (v2 ? fstype == "cgroup2" : (fstype == "cgroup" && has_item(super_options, "memory")))
            return Mount{point, group_root};
    }
    return std::nullopt;
}

// The process's group in the v2 hierarchy ("0::/path") or in the v1 memory
// hierarchy ("N:memory[,...]:/path").
std::optional<std::string> own_group(const std::string& cgroup_path, bool v2) {
    std::ifstream in(cgroup_path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (v2 ? (id == "0" && controllers.empty()) : has_item(controllers, "memory")) return group;
    }
    return std::nullopt;
}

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
    const std::optional<Mount> mount = find_mount(root + "/proc/self/mountinfo", v2);
    const std::optional<std::string> group = own_group(root + "/proc/self/cgroup", v2);
    if (!mount || !group) return std::nullopt;
    // The group relative to what the mount shows; a group outside it (a
    // container that sees only its own subtree) is the mount itself.
    std::string relative;
    const std::string& shown = mount->group_root == "/" ? std::string() : mount->group_root;
    if (group->compare(0, shown.size(), shown) == 0) relative = group->substr(shown.size());
    const std::string file_name = v2 ? "memory.max" : "memory.limit_in_bytes";
    const std::string base = root + mount->point;
    // v2 without the memory controller enabled for this group has no
    // memory.max at all: then v1 is asked.
    std::ifstream own(base + relative + "/" + file_name);
    if (!own) return std::nullopt;
    std::optional<CgroupLimit> best;
    for (;;) {
        const std::string file = base + relative + "/" + file_name;
        if (const std::optional<int64_t> v = read_limit(file)) {
            const CgroupLimit here{*v, file.substr(root.size()), held_in(base + relative, v2)};
            if (!best || here.room() < best->room()) best = here;
        }
        if (relative.empty() || relative == "/") break;
        const size_t slash = relative.rfind('/');
        relative = relative.substr(0, slash == std::string::npos ? 0 : slash);
    }
    return best;
}

}  // namespace

std::optional<CgroupLimit> cgroup_memory_limit(const std::string& root) {
    if (std::optional<CgroupLimit> v2 = limit_in(root, true)) return v2;
    return limit_in(root, false);
}

}  // namespace korv
