// The files this process must not leave behind when SIGINT, SIGTERM or
// SIGHUP ends it: temporaries being written, lock files being held.
//
// One registry for the whole process: a fixed table of kPendingSlots paths
// of up to PATH_MAX bytes in static storage, each slot guarded by an atomic
// state, so that a signal handler can walk it without allocating or
// locking while any number of threads add and drop their own entries.
// Only a front end that owns the process installs the handler
// (remove_temporary_on_interrupt): a host such as Octave owns its signals,
// and a module loaded into it records its files but never takes them over.
#pragma once

#include <cstddef>
#include <string>

namespace korv {

// Enough for every thread of a run to have a few files pending at once.
constexpr size_t kPendingSlots = 64;

// While recorded, `path` is removed by remove_pending_files_now(). Owned by
// the thread that records it; a full table or a path longer than PATH_MAX
// leaves the file unrecorded (recorded() false), as a file with no handler
// installed would be.
class PendingRemoval {
public:
    PendingRemoval() = default;
    ~PendingRemoval() { forget(); }
    PendingRemoval(const PendingRemoval&) = delete;
    PendingRemoval& operator=(const PendingRemoval&) = delete;

    // Records `path` in place of whatever this entry held.
    void record(const std::string& path);
    // Drops the entry: from here on a signal leaves the file alone. Waits
    // for a handler that is removing this very path on another thread.
    void forget();
    bool recorded() const { return slot_ >= 0; }

private:
    int slot_ = -1;
};

// Removes every recorded file. Async-signal-safe: for signal handlers that
// then end the process.
void remove_pending_files_now();

// SIGINT, SIGTERM and SIGHUP remove every recorded file, then end the
// process as the signal's default action would. For programs that own
// their process (korvane-seg); call once at start-up.
void remove_temporary_on_interrupt();

}  // namespace korv
