/*
 * Identity is decided by inode when both names can be examined, and by resolved path text
 * otherwise.
 */
#include "core/files/same_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace korv {
namespace {

std::string resolved(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    // Resolving can fail, for instance on a loop of links; this fallback tidies "." and ".." in
    // the text alone.
    if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
    return p.string();
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return resolved(a) == resolved(b);
}

}  // namespace korv
