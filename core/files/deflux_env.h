// The compression settings korvane takes from the environment for the
// streams it reads and writes itself (NIfTI files, model downloads, QC
// pictures). The compression library reads none of these: its callers here
// fill its options from them, so that a value passed to the library is
// always the value used.
//
//   DEFLUX_THREADS  threads for decompression and compression (unset,
//                   empty or not positive: the worker thread count of
//                   worker_threads.h)
//   DEFLUX_LEVEL    level of the gzip and zlib streams written (unset or
//                   empty: the writer's own default)
//
// Both are read as base-10 integers by their leading part: "1x" is 1, and
// text with no number in front is 0.
#pragma once

namespace korv {

int deflux_threads();
int deflux_level(int fallback);

}  // namespace korv
