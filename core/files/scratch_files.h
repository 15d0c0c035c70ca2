// Scratch files beside a final file: created exclusively, removed unless
// they are given their final name, and known to signal handlers.
//
// A scratch file is made with mkstemp in the final folder, so its name is
// unpredictable, it is created only if nothing (not even a link) is at that
// name, and no other process ever writes into it; a rename within one folder
// then publishes it in one step. The one scratch file that is open at a
// time is also recorded in a static buffer, so that a handler for SIGINT,
// SIGTERM or SIGHUP can remove it with remove_scratch_file_now() before the
// process ends. Objects are used from one thread at a time; a second file
// created while one is recorded is not recorded (the first keeps the slot).
#pragma once

#include <string>

namespace korv {

class ScratchFile {
public:
    // Creates `dir`/`stem`.part-XXXXXX (mode 0600, close-on-exec). ok() is
    // false when that fails (errno is then set); nothing else happens.
    ScratchFile(const std::string& dir, const std::string& stem);
    // Closes the file and removes it unless publish() moved it.
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Flushes the file to disk, makes it readable by all (0644) and gives it
    // the name `target` unless something already exists there: a file
    // another process published meanwhile, or one put there by hand, is
    // kept and this one removed. Either way `target` is then a complete
    // file. A dangling link at `target` is replaced. False when the file
    // could not be moved (errno set; the scratch file is removed).
    bool publish(const std::string& target);

    // Closes and removes the file now.
    void discard();

private:
    int fd_ = -1;
    std::string path_;
    bool recorded_ = false;
};

// Removes the recorded scratch file, if any. Async-signal-safe: meant for
// signal handlers that then end the process.
void remove_scratch_file_now();

}  // namespace korv
