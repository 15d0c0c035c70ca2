#include "core/files/scratch_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace korv {
namespace {

// The recorded path: written only while the state is kClaimed, read by the
// handler only when it is kArmed.
constexpr int kFree = 0, kClaimed = 1, kArmed = 2;
std::atomic<int> g_state{kFree};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
char g_path[4096];

bool record(const std::string& path) {
    if (path.size() >= sizeof g_path) return false;
    int expected = kFree;
    if (!g_state.compare_exchange_strong(expected, kClaimed)) return false;
    std::memcpy(g_path, path.c_str(), path.size() + 1);
    g_state.store(kArmed);
    return true;
}

void forget() { g_state.store(kFree); }

}  // namespace

void remove_scratch_file_now() {
    if (g_state.load() == kArmed) ::unlink(g_path);
}

ScratchFile::ScratchFile(const std::string& dir, const std::string& stem) {
    std::string pattern = dir + "/" + stem + ".part-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return;
    path_ = name.data();
    recorded_ = record(path_);
}

ScratchFile::~ScratchFile() { discard(); }

void ScratchFile::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    if (recorded_) forget();
    recorded_ = false;
}

bool ScratchFile::publish(const std::string& target) {
    if (fd_ < 0) return false;
    // A cached model must survive a crash of the machine as a whole file.
    if (::fsync(fd_) != 0 || ::fchmod(fd_, 0644) != 0) {
        const int err = errno;
        discard();
        errno = err;
        return false;
    }
    int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EEXIST) {
        struct stat st;
        if (::stat(target.c_str(), &st) == 0) {
            discard();  // the winner's file stays
            return true;
        }
        rc = ::rename(path_.c_str(), target.c_str());  // a dangling link
    } else if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        // File systems without the no-replace rename: replacing a complete
        // file with another complete one is still safe.
        rc = ::rename(path_.c_str(), target.c_str());
    }
    if (rc != 0) {
        const int err = errno;
        discard();
        errno = err;
        return false;
    }
    ::close(fd_);
    fd_ = -1;
    if (recorded_) forget();
    recorded_ = false;
    return true;
}

}  // namespace korv
