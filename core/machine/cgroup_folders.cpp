/*
 * Turns two proc tables into a list of cgroup directories. One lookup finds where the wanted
 * hierarchy is mounted, the other which group the process has in it; both take the first matching
 * line. The group path is then rebased onto the mount and shortened one component at a time. Files
 * are reopened on each call and no state is kept.
 */
#include "core/machine/cgroup_folders.h"

#include <fstream>
#include <optional>
#include <sstream>

namespace korv {
namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline yields no empty part after a final separator, so "a," would give one part, not two.
    if (!text.empty() && text.back() == sep) parts.emplace_back();
    return parts;
}

// Compares whole entries, so "cpu" matches in "cpu,cpuacct" but not in "cpuacct" alone.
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
std::optional<Mount> find_mount(const std::string& mountinfo_path, bool v2, const std::string& controller) {
    std::ifstream in(mountinfo_path);
    std::string line;
    while (std::getline(in, line)) {
        // The number of optional fields varies, so the fstype can't be found by counting from the
        // left.
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream head(line.substr(0, dash));
        std::istringstream tail(line.substr(dash + 3));
        std::string id, parent, device, group_root, point, fstype, source, super_options;
        if (!(head >> id >> parent >> device >> group_root >> point)) continue;
        if (!(tail >> fstype >> source)) continue;
        tail >> super_options;
        if (v2 ? fstype == "cgroup2" : (fstype == "cgroup" && has_item(super_options, controller)))
            return Mount{point, group_root};
    }
    return std::nullopt;
}

// The process's group in the v2 hierarchy ("0::/path") or in the v1
// hierarchy of the controller ("N:cpu,cpuacct:/path").
std::optional<std::string> own_group(const std::string& cgroup_path, bool v2, const std::string& controller) {
    std::ifstream in(cgroup_path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        // Only the first two colons split the line; later ones stay in the group path.
        const size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (v2 ? (id == "0" && controllers.empty()) : has_item(controllers, controller)) return group;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> cgroup_folders(const std::string& root, bool v2, const std::string& controller) {
    const std::optional<Mount> mount = find_mount(root + "/proc/self/mountinfo", v2, controller);
    const std::optional<std::string> group = own_group(root + "/proc/self/cgroup", v2, controller);
    if (!mount || !group) return {};
    std::string relative;
    // A root of "/" becomes empty so that "/job" keeps its leading slash, which the join with the
    // mount point needs.
    const std::string& shown = mount->group_root == "/" ? std::string() : mount->group_root;
    if (group->compare(0, shown.size(), shown) == 0) relative = group->substr(shown.size());
    const std::string base = root + mount->point;
    std::vector<std::string> folders;
    // With "/job/step" this adds the base plus "/job/step", then plus "/job", then the base alone.
    // A relative path of "/" gives a single folder.
    for (;;) {
        folders.push_back(base + relative);
        if (relative.empty() || relative == "/") break;
        const size_t slash = relative.rfind('/');
        relative = relative.substr(0, slash == std::string::npos ? 0 : slash);
    }
    return folders;
}

}  // namespace korv
