// Sliding-window inference: tile grid, Gaussian importance map and the
// ensemble driver.
//
// Shapes are {z, y, x}, x fastest, extents in voxels (signed 64-bit). The
// driver covers a canonical image with overlapping patch-sized tiles, runs
// each tile through every model of the ensemble (one engine at a time, made
// by `make_engine`), blends the tiles with the Gaussian map and returns the
// average over tiles and folds. Model outputs are used raw (no softmax).
//
// Threads: `sliding_window` uses the engine from the calling thread only and
// starts short-lived workers for the per-class accumulation of each tile,
// joined before the next tile. The geometry functions are pure.
//
// Failures are exceptions (std::runtime_error with fixed texts here; engine
// and allocation errors pass through unchanged). No partial result exists
// after a failure; the engine and all buffers are released.
//
// Timing report: returned to the caller (SlidingReport), who prints it when
// KORVANE_PHASE or KORVANE_OP_PROFILE is present in the environment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/inference/engine.h"
#include "core/image/orient.h"

namespace korv {

struct ClassScores {
    std::vector<float> data;  // nc*nz*ny*nx, (c, z, y, x) at ((c*nz + z)*ny + y)*nx + x
    int64_t nc = 0;
    int64_t nz = 0;
    int64_t ny = 0;
    int64_t nx = 0;
};

// Tile starts along one axis of extent n for patch extent p: from 0 to n - p,
// evenly spread, with a stride of at most step*p.
// Worked example: n = 129, p = 64, step 0.5: target stride 32, ceil(65/32) + 1
// = 4 tiles, actual stride 65/3, starts {0, 22, 43, 65}.
// Throws std::runtime_error "image smaller than patch (pad first)" if n < p.
std::vector<int64_t> compute_steps(int64_t n, int64_t p, float step);

// Importance map over one tile, pz*py*px floats, (z, y, x) at (z*py + y)*px + x:
// exp(-0.5 * sum of ((i - p div 2) / (p/8))^2), scaled to a peak of 10, every
// element positive. Worked example: patch (4,4,4) has sigma 0.5 and centre
// (2,2,2); the element at (2,2,2) is 10 and at (2,2,3) 10*exp(-2).
std::vector<float> gaussian_map(const std::array<int64_t, 3>& patch);

// Tile extents for an image of extents n: on every axis where the image is
// smaller than the patch and the model's declared extent is free (-1), the
// image extent rounded up to `multiple`, never more than the patch; other
// axes keep the patch. Small images thus cost memory in proportion to
// their size, not to the default patch. Worked example: image (11, 40, 300),
// patch (256, 256, 192), multiple 64, all axes free: tile (64, 64, 192).
std::array<int64_t, 3> fit_tile(const Extents& n, const std::array<int64_t, 3>& patch,
                                const std::array<int64_t, 3>& declared, int64_t multiple);

// What a sliding window runs with; the defaults are the pipeline's.
// What a run of the window computes from its tile and grid alone (the
// Gaussian map and the sum of the maps over the tiles), kept by a caller
// that runs the window again over the same grid: the next run reuses it
// instead of computing it and faulting its pages in again. A run over
// another tile or grid replaces it.
struct SlidingReuse {
    std::array<int64_t, 3> patch{};
    std::array<int64_t, 3> grid{};
    std::vector<float> map;
    std::vector<float> weight;
};

struct SlidingParams {
    std::array<int64_t, 3> patch{256, 256, 192};  // tile extents {pz, py, px}
    int64_t num_classes = 18;                      // classes every model must produce
    int32_t threads = 0;                           // <= 0: worker_threads()
    float step = 0.5f;                             // tile stride as a fraction of the patch
    bool verbose = true;                           // handed to make_engine
    std::string device = "auto";
    std::string trt_cache;                         // fills the tuning's empty trt_cache
    EngineTuning tuning;
    // Memory of an earlier run's scores, content irrelevant: the
    // accumulator takes it when it is large enough and every class is
    // accumulated (no constant channels), so a second run of the networks
    // reuses the pages the first one faulted in. Left empty either way.
    std::vector<float>* spare_scores = nullptr;
    // Filled by the first run, reused by the next ones; null: computed
    // afresh and dropped.
    SlidingReuse* reuse = nullptr;
    // The first `members` models of the set run (0: all of them); a
    // channel pinned by every one of them holds their mean value.
    size_t members = 0;
};

// Wall-clock milliseconds of one fold, for the timing report.
struct FoldTiming {
    double make_engine_ms = 0;
    int64_t tiles = 0;
    double gather_ms = 0, run_ms = 0, accumulate_ms = 0;
};

struct SlidingReport {
    std::vector<FoldTiming> folds;
    // The tile every fold ran with: the patch asked for, shrunk to a small
    // image where the model allows it (fit_tile). Zero when no model ran.
    std::array<int64_t, 3> tile{};
};

// True when KORVANE_PHASE or KORVANE_OP_PROFILE is present in the
// environment (any value): callers then print the report.
bool sliding_profiling_on();

// The report as its lines: per fold the model load and the
// gather/run/accumulate split with per-tile means.
std::string sliding_report_text(const SlidingReport& report);

// The report on the console, whatever the verbosity, when profiling is on;
// nothing otherwise.
void print_sliding_report(const SlidingReport& report);

// Per-class scores over vol's extents with nc = num_classes. Images smaller
// than the patch on an axis are zero-padded centrally for inference and the
// result is cropped back; the tile shrinks to the image where the first
// model allows it (fit_tile). threads <= 0 means worker_threads() (for
// the accumulation workers; also handed to the engine). trt_cache fills the
// tuning's empty trt_cache. Each engine is built from the set's bytes.
// Throws "no model paths provided" for an empty model set, and a message naming the fold, model and both counts when a
// model's class count differs from num_classes (for the first model before
// any class-sized buffer is allocated, for the others before their first
// tile).
// `report`, when given, receives the timings of every fold; nothing is
// printed.
ClassScores sliding_window(const Volume& vol, const ModelSet& models, const SlidingParams& params,
                           SlidingReport* report = nullptr);

}  // namespace korv
