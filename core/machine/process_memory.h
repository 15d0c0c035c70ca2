// The resident memory of this process as the kernel counts it (the figure
// /usr/bin/time reports as the maximum resident set size, and the one the
// out-of-memory killer and a cgroup limit act on). Linux only; unreadable
// values are 0.
#pragma once

#include <cstdint>

namespace korv {

// VmRSS of /proc/self/status, bytes.
int64_t resident_bytes();

// VmHWM of /proc/self/status: the most resident since the process started,
// or since the last reset_resident_peak. Bytes.
int64_t resident_peak_bytes();

// Sets the peak to the current resident size (writes "5" to
// /proc/self/clear_refs); false when the kernel refuses, and the peak then
// keeps counting from before.
bool reset_resident_peak();

// Hands freed heap pages back to the kernel (malloc_trim), so that the
// resident size drops to what is live.
void release_free_heap();

}  // namespace korv
