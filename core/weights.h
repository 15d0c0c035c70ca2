// Model weights: turning a model specification into the path of a local file.
//
// A specification is either the path of an existing file (used unchanged) or
// the name of a published weight file. Names are looked up in a per-user
// cache directory and, when missing there, fetched with the external `curl`
// program: first the gzip form (name + ".gz", unpacked in memory), then the
// plain file. A fetched model appears at its cache path only once it is
// complete: downloads and unpacking go to a temporary name in the same
// directory that is renamed into place, so an interrupted or failed fetch
// never leaves something that a later call would take as the model.
//
// Environment (read on every call; set but empty counts as unset):
//   KORVANE_CACHE_DIR         cache directory, else $HOME/.cache/korvane/models
//                             (HOME unset or empty: "." in its place)
//   KORVANE_WEIGHTS_BASE_URL  URL prefix to which the file name is appended
//   DEFLUX_THREADS            decompression threads (0 or unset: automatic)
//
// The cache is not locked: two processes fetching the same name at once may
// each download it; the last completed rename wins, and both results are
// whole files. Functions keep no state; they may be called from any thread,
// but each call runs child processes and touches the file system.
#pragma once

#include <cstdint>
#include <string>

namespace korv {

// Published weight set; also the server document name and, for coreml and
// mnn_n3d, the cache subdirectory.
enum WeightVariant : int32_t {
    dynshape = 0,
    coreml = 1,
    mnn_n3d = 2,
};

// Static text of the variant; values outside the enumeration read "dynshape".
const char* variant_str(WeightVariant variant);

// Cache directory from the environment (no variant subdirectory), no side
// effects.
std::string default_cache_dir();

// URL prefix for the variant: KORVANE_WEIGHTS_BASE_URL when set, else the
// default endpoint's query ending in "&file=". The file name is appended
// directly, percent-encoded except for letters, digits and "-._~" (so
// published names appear unchanged and any other name reaches the server as
// given).
std::string default_weights_url(WeightVariant variant);

// Path of the model named by `spec`: `spec` itself when something exists
// there, else the cache path (fetched when missing). `verbose` chooses curl's
// progress display ("-#") over silence ("-s"). Throws std::runtime_error with
// the reason ("empty model spec", "could not find or fetch model: ...").
std::string resolve_model_path(const std::string& spec, bool verbose, WeightVariant variant);

}  // namespace korv
