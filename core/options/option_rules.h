// What a setting of the host's opts struct means. The host's opts struct and
// the command line both reduce a setting to an option of core/options/option_table.h
// and a value (text, one number, or several numbers); the option's setter
// holds the aliases, the 'spm' mapping, 'P:N' device selection and the
// checks. The checks of the whole record (check_stage_options) run once all
// options are set.
#pragma once

#include <string>
#include <vector>

#include "core/options/option_table.h"
#include "core/options/options.h"

namespace korv {

// The known key of the opts struct nearest to `key` by edit distance (for "did you mean").
const char* nearest_option_key(const std::string& key);

// Sets the field(s) named by the opts struct's `key` from `value`.
//   numbers: integers truncate toward zero and saturate (NaN gives 0);
//            flags are non-zero (NaN counts as true); the first number is
//            used where one is expected.
//   text:    "compute" ('trt' becomes "tensorrt"), "trt_cache", "classes"
//            ('spm' or 'SPM'), "arena_extend" ('same' or 'kSameAsRequested'),
//            "cudnn_algo" (any case of default | heuristic | exhaustive),
//            "gpu" ('N' or 'P:N', whole numbers within 32 bits).
// Throws InputError with the option's topic and the exact texts of the
// host ("opts.classes string must be 'spm' (got 'X')", "opts.tpm_t must be
// > 0", "opts.compute must be 'auto', 'cpu' or 'cuda' (got 'X')", ...),
// and InputError("type", "expected a char array") or ("opts", ...) when
// the value's kind does not suit the key.
// Unknown keys are ignored (callers warn about them).
void apply_option(Opts& opts, const std::string& key, const OptionValue& value);

}  // namespace korv
