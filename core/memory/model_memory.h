// How much memory a model's inference takes, as a function of the tile:
// fixed_bytes (the session: weights, optimised graph, pre-packed kernels)
// plus bytes_per_voxel times the tile's voxels (activations and kernel
// scratch, which grow with the tile). Measured on this machine by running
// the model on two small tiles and reading the process's resident peak, so
// any network is covered, and cached per model file.
//
// The runs are on the CPU whatever the call's device (a GPU's memory is not
// the host's). Reading the peak resets the process's resident high-water
// mark (/proc/self/clear_refs), which a host process also reports as its
// peak; the measurement comes before a call's large buffers, so the later
// peak is still counted.
//
// The cache: one small text file per model file, named by the SHA-256 of
// its bytes as the call's model set holds them, the settings that change the figure (CPU arena on or off,
// thread count) and the machine (the inference library's version and the
// processor's name), in the folder "memory" of the model cache
// (default_cache_dir(), core/models/weights.h). Records come from a folder others
// may write to: only a small regular file (no link, pipe or device) whose
// every number is within believable bounds is used; anything else is
// measured again. A record that cannot be written only costs the next call
// the measurement.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/models/model_set.h"
#include "core/options/options.h"

namespace korv {

struct ModelMemory {
    int64_t fixed_bytes = 0;
    double bytes_per_voxel = 0.0;
    // What touching the inference library for the first time in a process
    // costs (its code and the shared environment); already resident after
    // the first model of a process.
    int64_t first_use_bytes = 0;
    std::array<int64_t, 3> declared{0, 0, 0};  // as Engine::declared_extents
    int64_t multiple = 64;                     // as Engine::extent_multiple

    // Saturates at 2^62 bytes instead of wrapping: a figure that large
    // fits no budget, which is what it should say.
    int64_t at_tile(int64_t tile_voxels) const {
        const double bytes = static_cast<double>(fixed_bytes) + bytes_per_voxel * static_cast<double>(tile_voxels);
        constexpr double kMostBytes = static_cast<double>(int64_t{1} << 62);
        return bytes < kMostBytes ? static_cast<int64_t>(bytes) : int64_t{1} << 62;
    }
};

// From the cache, else measured (on the CPU, with opts.thread threads and
// opts.tuning.arena) and cached. Prints a [memory] line when it measures.
ModelMemory model_memory(const ModelFile& model, const Opts& opts);

// The measurement itself: three short sessions (one that reads what the
// model declares, two run at tiles of different size). Takes a second or
// two for a large network. Throws what make_engine or run_tile throw.
ModelMemory measure_model_memory(const ModelFile& model, int32_t threads, const EngineTuning& tuning);

namespace detail {
// The cache file's text and back; false for anything but a complete record
// whose numbers are within the bounds of a real measurement.
std::string model_memory_text(const ModelMemory& m);
bool parse_model_memory(const std::string& text, ModelMemory& m);
// The record at `path`; false when it is not a small regular file (a link,
// a pipe or a device is never opened for reading) holding a valid record.
bool read_model_memory_file(const std::string& path, ModelMemory& m);
// The cache file's name for a model (its SHA-256) under these settings, on
// this inference library and processor.
std::string model_memory_cache_name(const std::string& model_sha256, int32_t threads, bool arena,
                                    const std::string& library_version, const std::string& cpu_model);
// Puts the record at `path` as any shared folder needs it: a temporary
// created exclusively beside it, written, synced and renamed over `path`,
// so that a link planted at `path` or anywhere near it is replaced, never
// written through. False when it could not be written.
bool write_model_memory_file(const std::string& path, const ModelMemory& m);
}  // namespace detail

}  // namespace korv
