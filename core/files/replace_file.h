// Writing a file so that its old content survives any failure: the new
// bytes go to a fresh temporary beside it, which is renamed over the file
// only once it is complete.
#pragma once

#include <functional>
#include <string>

namespace korv {

// A new, empty file in `dir` with an unpredictable short name
// (".korvane-XXXXXX" + ending), created exclusively: nothing already at that
// name, not even a link planted there, is opened or followed. Returns its
// path; throws naming the folder and the system's reason when none can be
// made.
std::string create_exclusive_temporary(const std::string& dir, const std::string& ending);

// Calls write(temporary) with the path of such a temporary beside `path`,
// ending like `path` (".nii.gz", ".json": writers choose their format by
// it), then renames it to `path`. On any failure the temporary is removed, the
// file at `path` is left as it was, and the message names `path` (never
// the temporary). `on_temporary` (may be empty) learns the temporary's
// path before anything is written, and the empty string once it is gone
// or published: signal handlers use it to remove a half-written file.
void write_replacing(const std::string& path, const std::function<void(const std::string&)>& write,
                     const std::function<void(const std::string&)>& on_temporary = {});

}  // namespace korv
