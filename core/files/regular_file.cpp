/*
 * Reads a whole file into memory, or says in words why it cannot. The path is opened first and the
 * open descriptor examined, so the type and size checked belong to the very file that is read. An
 * empty problem means success so far and lets the next step run; on failure bytes is empty.
 */
#include "core/files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korv {

std::string non_regular_problem(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "is a folder";
    if (S_ISFIFO(mode)) return "is a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
    if (S_ISSOCK(mode)) return "is a socket";
    if (S_ISLNK(mode)) return "is a symbolic link";
    return "is not a regular file";
}

FileBytes read_regular_file(const std::string& path, uint64_t max_bytes, bool follow_links) {
    FileBytes out;
    // O_NONBLOCK keeps the open of a named pipe with no writer from waiting, so that fstat can
    // then refuse it.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // Saved first, since lstat may overwrite errno.
        const int err = errno;
        struct stat st;
        if (err == ENOENT) out.problem = "does not exist";
        else if (err == ELOOP && !follow_links && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            out.problem = "is a symbolic link";
        else out.problem = std::string("cannot be read (") + std::strerror(err) + ")";
        return out;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) out.problem = std::string("cannot be read (") + std::strerror(errno) + ")";
    else out.problem = non_regular_problem(st.st_mode);
    if (out.problem.empty() && static_cast<uint64_t>(st.st_size) > max_bytes)
        out.problem = "is larger than " + std::to_string(max_bytes) + " bytes";
    if (out.problem.empty()) {
        // One byte more than the size asks: a file that grew since fstat
        // is noticed instead of read without end.
        out.bytes.resize(static_cast<size_t>(st.st_size) + 1);
        size_t done = 0;
        while (done < out.bytes.size()) {
            const ssize_t n = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out.problem = std::string("cannot be read (") + std::strerror(errno) + ")";
                break;
            }
            // End of file, normally with the spare byte unfilled; a file that shrank since fstat
            // gives its shorter content.
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        // With max_bytes 10 and a 10-byte file, 11 bytes are asked for; getting all 11 means it
        // grew past the limit.
        if (out.problem.empty() && done > max_bytes) out.problem = "is larger than " + std::to_string(max_bytes) + " bytes";
        out.bytes.resize(done);
        if (!out.problem.empty()) out.bytes.clear();
    }
    ::close(fd);
    return out;
}

}  // namespace korv
