// Console log: tagged, verbosity-gated lines on the caller's console.
//
// Every finished line (newline included) goes to the line sink that the
// front end installs: the host module sends it to the host's console, the
// command line to standard error; without one, lines go to standard error.
// Ordinary lines (log_tag, log_cont, log_progress) print only when the flag
// is set; warnings and hints always print. Tag prefix: "[" tag "]" padded to
// 11 characters ("[korvane]  ").
#pragma once

#include <cstdint>

namespace korv {

// Receives each finished line; called from the thread that logs.
using LineSink = void (*)(const char* line);
// Installs `sink` for every later line; null restores standard error.
void set_line_sink(LineSink sink);

void set_verbose(bool on);
bool verbose();

void log_tag(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_cont(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_progress(const char* tag, int64_t done, int64_t total);
void log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_hint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The lines of `text` as they stand, whatever the flag: a report the caller
// asked for (the sliding window's timings). A last line without its
// newline gets one.
void log_report(const char* text);

}  // namespace korv
