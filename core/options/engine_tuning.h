// The inference back end's tuning, as the options give it: a plain record
// that the option record embeds, so that an option reaches the engine
// without the options knowing the engine.
#pragma once

#include <cstdint>
#include <string>

namespace korv {

// Back-end tuning carried from the host options through the driver to the
// engine. Defaults leave every provider option untouched.
struct EngineTuning {
    int32_t cudnn_max_workspace = 1;  // 0: do not use the maximal cuDNN workspace
    int32_t arena_extend = 0;         // exactly 1: CUDA arena "kSameAsRequested"
    std::string cudnn_algo;           // "", "DEFAULT", "HEURISTIC" or "EXHAUSTIVE"
    uint64_t gpu_mem_limit = 0;       // bytes; 0 = not set
    int32_t device_id = 0;            // CUDA ordinal; 0 = provider default
    int32_t gpu_platform = 0;         // carried for other back ends
    bool mnn_fp16 = false;            // carried for other back ends
    bool mnn_buffer = true;           // carried for other back ends
    bool arena = true;                // false: no CPU arena, no memory pattern
    std::string trt_cache;            // carried; the driver fills it when empty
};

}  // namespace korv
