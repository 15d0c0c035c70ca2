// The replaceable inference back end.
//
// An `Engine` turns one single-channel tile {pz, py, px} into per-class
// scores. Buffers belong to the caller for the duration of a call:
//   in  : pz*py*px floats, voxel (z,y,x) at (z*py + y)*px + x
//   out : num_classes()*pz*py*px floats, class-major, raw model output
// Engines are used from one thread at a time. Failures are exceptions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/models/model_set.h"
#include "core/options/engine_tuning.h"

namespace korv {

class Engine {
public:
    virtual ~Engine() = default;
    virtual void run_tile(const float* in, float* out) = 0;
    virtual int64_t num_classes() const = 0;

    // Spatial input extents {z, y, x} the model declares: a positive extent
    // is fixed, -1 means the model accepts any extent that is a multiple of
    // extent_multiple(). The base knows nothing of its model: 0 on every
    // axis, and the tile is never changed.
    virtual std::array<int64_t, 3> declared_extents() const { return {0, 0, 0}; }
    virtual int64_t extent_multiple() const { return kDefaultExtentMultiple; }
    // Runs later tiles at these extents instead of the patch it was made
    // with; called only for axes that declared_extents() leaves free.
    virtual void set_tile(const std::array<int64_t, 3>& tile) { (void)tile; }

    // A model that leaves an axis free and does not state its multiple is
    // taken to need 64: it runs at the default patch (256, 256, 192), and 64
    // is the largest extent dividing all three.
    static constexpr int64_t kDefaultExtentMultiple = 64;
};

// While one lives, every engine made on the CPU with the arena on (the
// tuning's `arena`) allocates from one arena of the inference library
// instead of an arena of its own: the members of an ensemble, loaded one
// after the other, reuse the memory the first one faulted in. The arena
// grows by what is asked, not by doubling. It is released with the last
// scope; make one per call, not per process, or the host keeps it.
class SharedArena {
public:
    virtual ~SharedArena() = default;
};
std::unique_ptr<SharedArena> share_arena(const EngineTuning& tuning);

// True once any engine has been made in this process: the inference
// library's code and shared state are then resident.
bool inference_library_in_use();

// The static text "onnxruntime"; same pointer on every call.
const char* backend_name();

// The version of the inference library loaded in this process ("1.22.0").
const char* inference_library_version();

// One engine per model, its session built from the model's bytes as the
// set holds them (the file is not opened again); the model must outlive
// the call, not the engine. Never returns an empty pointer, throws instead.
std::unique_ptr<Engine> make_engine(const ModelFile& model, std::array<int64_t, 3> patch,
                                    int32_t threads, const std::string& device,
                                    const EngineTuning& tuning, bool verbose);

}  // namespace korv
