#include "core/files/temporary_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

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

// The mode open() gives a new file of this process: 0666 less the umask.
mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool no_replace_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

bool link_unsupported(int err) { return err == EPERM || err == ENOTSUP || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

TemporaryFile::TemporaryFile(const std::string& dir, const std::string& prefix, const std::string& ending) {
    const std::string pattern = (dir.empty() ? std::string(".") : dir) + "/" + prefix + "XXXXXX" + ending;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemps(name.data(), static_cast<int>(ending.size()), O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    path_ = name.data();
    pending_.record(path_);
}

TemporaryFile::~TemporaryFile() {
    discard();
    if (fd_ >= 0) ::close(fd_);
}

bool TemporaryFile::write_all(const void* data, size_t n_bytes) {
    const char* from = static_cast<const char*>(data);
    while (n_bytes > 0) {
        const ssize_t n = ::write(fd_, from, n_bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        from += n;
        n_bytes -= static_cast<size_t>(n);
    }
    return true;
}

bool TemporaryFile::sync() { return fd_ >= 0 && !published_ && ::fsync(fd_) == 0; }

bool TemporaryFile::replace(const std::string& target, mode_t mode) {
    if (!sync() || ::fchmod(fd_, mode == kNewFileMode ? new_file_mode() : mode) != 0 ||
        ::rename(path_.c_str(), target.c_str()) != 0)
        return false;
    published();
    return true;
}

Publish TemporaryFile::publish_if_absent(const std::string& target, mode_t mode) {
    if (!sync() || ::fchmod(fd_, mode) != 0) return Publish::failed;
    int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && no_replace_unsupported(errno)) {
        // A hard link is just as exclusive, where the file system has them;
        // the temporary's own name then goes.
        rc = ::link(path_.c_str(), target.c_str());
        if (rc != 0 && link_unsupported(errno)) return Publish::unsupported;
        if (rc == 0) ::unlink(path_.c_str());
    }
    if (rc != 0) return errno == EEXIST ? Publish::kept_existing : Publish::failed;
    published();
    return Publish::placed;
}

void TemporaryFile::published() {
    published_ = true;
    pending_.forget();
}

int TemporaryFile::release() {
    const int fd = published_ ? fd_ : -1;
    if (published_) fd_ = -1;
    return fd;
}

void TemporaryFile::discard() {
    if (fd_ < 0 || published_) return;
    // Forgotten first: the name may be another temporary's once unlinked.
    pending_.forget();
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

namespace {

// write_atomically() with the temporary itself handed to `write`.
void write_through_temporary(const std::string& path, const std::function<void(TemporaryFile&)>& write) {
    const fs::path final_path(path);
    std::error_code ec;
    const fs::path dir = final_path.parent_path();
    if (!dir.empty() && !fs::is_directory(dir, ec))
        throw std::runtime_error("output folder does not exist: " + dir.string());
    TemporaryFile tmp(dir.string(), ".korvane-", format_ending(final_path.filename().string()));
    if (!tmp.ok())
        throw std::runtime_error("cannot create a temporary file in " +
                                 (dir.empty() ? std::string(".") : dir.string()) + ": " +
                                 std::strerror(tmp.error()));
    try {
        write(tmp);
    } catch (const std::exception& e) {
        // The temporary is an implementation detail: the message names the
        // file the caller asked for.
        std::string message = e.what();
        for (size_t at = message.find(tmp.path()); at != std::string::npos;
             at = message.find(tmp.path(), at + path.size()))
            message.replace(at, tmp.path().size(), path);
        throw std::runtime_error(message);
    }
    // A file that is not on disk when the machine goes down must not have
    // replaced one that was.
    if (!tmp.sync()) throw std::runtime_error("failed to write file: " + path + ": " + std::strerror(errno));
    if (!tmp.replace(path))
        throw std::runtime_error("failed to move the finished file to " + path + ": " + std::strerror(errno));
}

}  // namespace

void write_atomically(const std::string& path, const std::function<void(const std::string&)>& write) {
    write_through_temporary(path, [&](TemporaryFile& tmp) { write(tmp.path()); });
}

void write_bytes_atomically(const std::string& path, const void* data, size_t n_bytes) {
    write_through_temporary(path, [&](TemporaryFile& tmp) {
        // Through the descriptor mkstemp opened: nothing swapped in at the
        // temporary's name meanwhile is written through.
        if (!tmp.write_all(data, n_bytes)) throw std::runtime_error("failed to write file: " + path);
    });
}

}  // namespace korv
