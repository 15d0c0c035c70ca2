// Wall time of the stages of a whole call (reading, the pipeline's steps,
// the outputs, writing), kept only when a timing report is asked for
// (KORVANE_PHASE in the environment): a stage that stops getting faster
// with more threads shows up here, between the inference library's runs.
//
// Thread safety: marks come from the calling thread, between parallel
// regions; a lock keeps a stray mark from another thread harmless.
#pragma once

#include <string>

namespace korv {

// Forgets earlier stages; the next mark measures from now.
void start_call_stages();

// The time since the previous mark (or start) belongs to `stage`.
void mark_call_stage(const char* stage);

// One line per stage, "[stage]    NAME  S s  P%", and the total; empty when
// no report was asked for or nothing was marked.
std::string call_stages_text();

}  // namespace korv
