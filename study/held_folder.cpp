/*
 * Opens folders one path component at a time and hands out file paths that go through the
 * resulting descriptor instead of through folder names. open_root yields the first HeldFolder and
 * below derives deeper ones from it, each with its own descriptor plus the root and relative path
 * that led there. in_place repeats the walk from those two strings and compares where it ends with
 * the descriptor held. Failures are thrown as runtime_error in the user's spelling of the path.
 */
#include "study/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace korv {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A descriptor closed on every way out of a walk.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The argument is evaluated before the old descriptor is closed, so a child can be opened from
    // get() in the same call.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    // Hands ownership to the caller; the destructor then closes nothing.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Device and inode together identify a folder whatever its name. A failed fstat counts as a
// different folder.
bool same_folder(int a, int b) {
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::shared_ptr<const int> shared_fd(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

std::string reach_prefix(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

HeldFolder::HeldFolder(std::shared_ptr<const int> fd, std::string root, std::string relative, std::string shown)
    : fd_(std::move(fd)), root_(std::move(root)), relative_(std::move(relative)), shown_(std::move(shown)) {}

HeldFolder HeldFolder::open_root(const std::string& path, bool create) {
    if (create) fs::create_directories(path);
    Fd fd(::open(path.c_str(), kFolderFlags));
    if (fd.get() < 0) {
        if (errno == ENOENT) throw std::runtime_error("output folder does not exist: " + path);
        throw std::runtime_error("cannot open the output folder " + path + ": " + std::strerror(errno));
    }
    // Without /proc the writers could reach the folder only by its name,
    // which is what a swapped link redirects.
    struct stat st;
    if (::stat(reach_prefix(fd.get()).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("cannot hold the output folder " + path + " open: /proc/self/fd is not available");
    return HeldFolder(shared_fd(fd.release()), path, "", path);
}

HeldFolder HeldFolder::below(const std::string& relative) const {
    // The walk closes each level it leaves, so it starts from a duplicate; closing *fd_ itself
    // would cut off this object and its copies. An empty `relative` skips the loop and returns a
    // second holder of the same folder.
    Fd at(::fcntl(*fd_, F_DUPFD_CLOEXEC, 0));
    if (at.get() < 0) throw std::runtime_error("cannot open " + shown_ + ": " + std::strerror(errno));
    fs::path shown(shown_);
    fs::path rel(relative_);
    for (const fs::path& part : fs::path(relative)) {
        shown /= part;
        rel /= part;
        const std::string name = part.string();
        // EEXIST only says the name is taken; the openat below decides whether it is a real
        // folder.
        if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create the folder " + shown.string() + ": " + std::strerror(errno));
        // O_NOFOLLOW covers only the last component of a path, hence one part per call: for
        // "sub-01/anat", sub-01 is opened first and anat from its descriptor.
        const int next = ::openat(at.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
        if (next < 0) {
            // Saved before fstatat can overwrite errno. The link test comes before ENOTDIR because
            // a link can fail with that code too.
            const int err = errno;
            struct stat st;
            if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                throw std::runtime_error(shown.string() + " is a symbolic link inside the output folder; korvane-seg "
                                         "does not write through links there: remove it");
            if (err == ENOTDIR) throw std::runtime_error(shown.string() + " is not a folder; nothing is written into it");
            throw std::runtime_error("cannot open the folder " + shown.string() + ": " + std::strerror(err));
        }
        at.reset(next);
    }
    return HeldFolder(shared_fd(at.release()), root_, rel.string(), shown.string());
}

// The path works only in this process and while some copy keeps the descriptor open.
std::string HeldFolder::reach(const std::string& name) const { return reach_prefix(*fd_) + "/" + name; }

bool HeldFolder::in_place() const {
    // The root is followed through a link just as open_root does, while the parts below it are
    // not.
    Fd at(::open(root_.c_str(), kFolderFlags));
    if (at.get() < 0) return false;
    if (!relative_.empty())
        for (const fs::path& part : fs::path(relative_)) {
            at.reset(::openat(at.get(), part.c_str(), kFolderFlags | O_NOFOLLOW));
            if (at.get() < 0) return false;
        }
    return same_folder(at.get(), *fd_);
}

void HeldFolder::require_in_place() const {
    if (!in_place())
        throw std::runtime_error("the output folder " + shown_ +
                                 " was moved or replaced while korvane-seg wrote into it (another folder or a link "
                                 "is at its name now); nothing more is written there");
}

std::string HeldFolder::shown_text(const std::string& text) const {
    const std::string from = reach_prefix(*fd_);
    std::string out = text;
    size_t at = 0;
    while ((at = out.find(from, at)) != std::string::npos) {
        // "/proc/self/fd/7" must not match the start of "/proc/self/fd/71".
        const size_t end = at + from.size();
        if (end < out.size() && out[end] != '/') {
            at = end;
            continue;
        }
        out.replace(at, from.size(), shown_);
        // Continues after the inserted text, so the replacement is never searched again. With
        // descriptor 7 shown as out/anat, "/proc/self/fd/7/a.json" becomes "out/anat/a.json".
        at += shown_.size();
    }
    return out;
}

}  // namespace korv
