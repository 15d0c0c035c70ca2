// The one way files are written: a temporary created beside its target,
// written, flushed to disk and then given the target's name in one step,
// so that the name only ever shows a complete file. Outputs, sidecars,
// tables, the model memory cache, downloaded weights and lock files all
// go through TemporaryFile.
//
// The temporary is made with mkstemp in the target's folder: its name is
// unpredictable, it is created only if nothing is at that name (a link
// planted there is neither followed nor opened) and no other process
// writes into it; a rename within one folder then publishes it. Until it
// is published it is removed by the destructor, and recorded for the
// signal handler of core/files/pending_removals.h.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "core/files/pending_removals.h"

namespace korv {

// What publish_if_absent() did.
enum class Publish {
    placed,          // the target is this file now
    kept_existing,   // something was at the target (a link too); it was left as it was
    unsupported,     // the file system can neither rename without replacing nor link
    failed,          // errno says why
};

class TemporaryFile {
public:
    // Creates `dir`/`prefix`XXXXXX`ending` (six random characters; an
    // empty `dir` is the current folder), mode 0600, close-on-exec. ok()
    // is false when that fails, and error() then holds errno.
    TemporaryFile(const std::string& dir, const std::string& prefix, const std::string& ending = "");
    // Closes the file and removes it unless it was published.
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Writes all `n_bytes` at the current offset; false (errno set) when
    // the system takes fewer.
    bool write_all(const void* data, size_t n_bytes);

    // Flushes the file's data to disk, whichever descriptor wrote it (a
    // writer may have reopened path()). false with errno set on failure.
    bool sync();

    // sync(), then gives the file mode `mode` (by default the mode any new
    // file of this process would have) and renames it onto `target`,
    // replacing whatever is there (a link at `target` is replaced, not
    // followed). false with errno set when the file stays a temporary.
    static constexpr mode_t kNewFileMode = static_cast<mode_t>(-1);
    bool replace(const std::string& target, mode_t mode = kNewFileMode);

    // sync() and mode `mode`, then the name `target` only if nothing is
    // there, not even a link: a file another process published meanwhile,
    // or one put there by hand, is kept. On `placed` the file is
    // published; otherwise it stays a temporary.
    Publish publish_if_absent(const std::string& target, mode_t mode);

    // Hands the open descriptor of a published file to the caller (who
    // closes it), for a file that is used beyond its writing (a lock).
    int release();

    // Closes and removes the file now, unless it was published.
    void discard();

private:
    // The file has its final name: no longer ours to remove.
    void published();

    int fd_ = -1;
    int error_ = 0;
    bool published_ = false;
    std::string path_;
    PendingRemoval pending_;
};

// Calls write(temporary) with the path of a temporary beside `path`,
// ending like `path` (".nii.gz", ".json": writers choose their format by
// it), flushes it to disk and renames it to `path`. On any failure the
// temporary is removed, the file at `path` is left as it was, and the
// message names `path` (never the temporary).
void write_atomically(const std::string& path, const std::function<void(const std::string&)>& write);

// write_atomically() of `n_bytes` from `data`, written through the
// temporary's own descriptor.
void write_bytes_atomically(const std::string& path, const void* data, size_t n_bytes);

}  // namespace korv
