// Reading a file at a name someone else may have put something at: a model
// given on the command line, a record in a shared cache folder. Only a
// regular file is read, and only up to a size the caller states, so that a
// named pipe (which never ends, or blocks the open), a device (/dev/zero
// never ends either) or a folder at the name gives a sentence instead of
// a hang or an exhausted machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace korv {

struct FileBytes {
    std::string bytes;
    // Empty when `bytes` is the whole file; else what was found, to follow
    // the path in a sentence: "is a folder", "is a named pipe", "is a
    // device", "is a symbolic link", "is larger than N bytes", "does not
    // exist", "cannot be read (reason)".
    std::string problem;
};

// The whole regular file at `path`, of at most `max_bytes` bytes. The file
// is opened without blocking and judged on the open descriptor (what was
// judged is what is read); `follow_links` false refuses a link at `path`.
FileBytes read_regular_file(const std::string& path, uint64_t max_bytes, bool follow_links);

// What a file of this mode is when it is not a regular file ("is a folder",
// "is a named pipe", ...); empty for a regular file.
std::string non_regular_problem(mode_t mode);

}  // namespace korv
