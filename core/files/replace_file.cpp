#include "core/files/replace_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace korv {

namespace fs = std::filesystem;

namespace {

// The ending a writer may choose its format by: the last extension, and
// the one before it when the last is ".gz" (".nii.gz"); at most 16 bytes.
std::string format_ending(const std::string& name) {
    const size_t last = name.rfind('.');
    if (last == std::string::npos || last == 0) return "";
    size_t from = last;
    if (name.compare(last, std::string::npos, ".gz") == 0 && last > 0) {
        const size_t before = name.rfind('.', last - 1);
        if (before != std::string::npos && before > 0) from = before;
    }
    const std::string ending = name.substr(from);
    return ending.size() <= 16 ? ending : "";
}

}  // namespace

std::string create_exclusive_temporary(const std::string& dir, const std::string& ending) {
    std::string name = ((dir.empty() ? fs::path(".") : fs::path(dir)) / (".korvane-XXXXXX" + ending)).string();
    const int fd = ::mkostemps(name.data(), static_cast<int>(ending.size()), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file in " + (dir.empty() ? std::string(".") : dir) +
                                 ": " + std::strerror(errno));
    // mkstemp makes the file private (0600); the finished file gets the
    // mode any new file of this process would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    return name;
}

void write_replacing(const std::string& path, const std::function<void(const std::string&)>& write,
                     const std::function<void(const std::string&)>& on_temporary) {
    const fs::path final_path(path);
    std::error_code ec;
    const fs::path dir = final_path.parent_path();
    if (!dir.empty() && !fs::is_directory(dir, ec))
        throw std::runtime_error("output folder does not exist: " + dir.string());
    const std::string tmp = create_exclusive_temporary(dir.string(), format_ending(final_path.filename().string()));
    const auto forget = [&] {
        if (on_temporary) on_temporary(std::string());
    };
    if (on_temporary) on_temporary(tmp);
    try {
        write(tmp);
    } catch (const std::exception& e) {
        forget();
        std::remove(tmp.c_str());
        // The temporary is an implementation detail: the message names the
        // file the caller asked for.
        std::string message = e.what();
        for (size_t at = message.find(tmp); at != std::string::npos; at = message.find(tmp, at + path.size()))
            message.replace(at, tmp.size(), path);
        throw std::runtime_error(message);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        forget();
        std::remove(tmp.c_str());
        throw std::runtime_error("failed to move the finished file to " + path + ": " + std::strerror(err));
    }
    forget();
}

}  // namespace korv
