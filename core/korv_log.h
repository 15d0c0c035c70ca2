// Console log: tagged, verbosity-gated lines on the host console.
//
// Every line goes out through the host's mexPrintf("%s", line) followed by
// mexEvalString("drawnow;"). Ordinary lines (log_tag, log_cont,
// log_progress) print only when the flag is set; warnings and hints always
// print. Tag prefix: "[" tag "]" padded to 11 characters ("[korvane]  ").
#pragma once

#include <cstdint>

namespace korv {

void set_verbose(bool on);
bool verbose();

void log_tag(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_cont(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_progress(const char* tag, int64_t done, int64_t total);
void log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_hint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korv
