// Model weights: turning a model argument into the path of a local file.
//
// A model argument is the path of an existing file (used unchanged), a path
// that does not exist (an error: anything with a '/' is a path), or the name
// of a published weight file. Names are looked up in a per-user cache
// directory and, when missing there and a weights server is configured,
// fetched with the external `curl` program: first the gzip form (name +
// ".gz", unpacked in memory), then the plain file. Without a configured
// server nothing is fetched.
//
// What enters the cache: a fetched file appears at its cache path only once
// it is complete and is an ONNX model by structure (onnx_model_defect: the
// whole file parses as a ModelProto with a graph). An HTML page served with
// status 200 or a body cut short is refused with a message that says what
// arrived. Downloads and unpacking go to scratch files created exclusively
// (mkstemp) in the cache directory, which curl writes through its standard
// output, so no link planted in the cache is ever followed; a finished file
// is renamed into place unless another process got there first, in which
// case that process's file is used.
//
// Size bound: a model may be at most kDefaultMaxModelBytes (4 GiB), or
// KORVANE_MAX_MODEL_BYTES bytes when that is set. curl is told the bound
// (--max-filesize), a plain file beyond it is refused, and the gzip form is
// inflated with an output limit of the bound, so a gzip bomb costs at most
// that much memory and fails with "gzip stream inflates to more than N
// bytes" (logged; the plain form is tried next).
//
// Signals: curl runs without a shell. When a signal ends it (Ctrl-C reaches
// the whole foreground process group), the resolution stops with "download
// of NAME interrupted (curl ended by SIGINT)" and no other URL is tried.
// curl is sent SIGTERM when the calling thread dies, and the scratch file
// in progress is recorded for signal handlers (core/files/pending_removals.h).
//
// Environment (read on every call; set but empty counts as unset):
//   KORVANE_CACHE_DIR         cache directory, else $HOME/.cache/korvane/models
//                             (HOME unset or empty: "." in its place)
//   KORVANE_WEIGHTS_BASE_URL  URL prefix to which the file name is appended;
//                             unset: no weights server is configured
//   KORVANE_MAX_MODEL_BYTES   size bound of a fetched model, in bytes
//   DEFLUX_THREADS            decompression threads (0 or unset: automatic)
//
// Functions keep no state; they may be called from any thread, but each call
// runs child processes and touches the file system.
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

// Largest model a download may produce unless KORVANE_MAX_MODEL_BYTES says
// otherwise: 4 GiB, above any published network and below what a gzip bomb
// would need to exhaust a workstation.
constexpr uint64_t kDefaultMaxModelBytes = uint64_t(4) << 30;
// KORVANE_MAX_MODEL_BYTES when set, else kDefaultMaxModelBytes; also the
// largest model file read. Throws when the variable is not a whole number
// above 0.
uint64_t max_model_bytes();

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
// there, else the cache path (fetched when missing); either must be a
// regular file (links followed) of at most max_model_bytes(). `verbose` chooses curl's
// progress display ("-#") over silence ("-s"). Throws std::runtime_error with
// the reason: "empty model spec", "model file not found: PATH", a sentence
// naming the cache path when no server is configured, "could not find or
// fetch model: ..." (five lines) when curl fails, "downloaded file is not an
// ONNX model: URL sent ...", "download of NAME interrupted (...)", "model
// PATH is a folder, not a model file" (a named pipe, a device),
// "model PATH is larger than N bytes (KORVANE_MAX_MODEL_BYTES)".
std::string resolve_model_path(const std::string& spec, bool verbose, WeightVariant variant);

}  // namespace korv
