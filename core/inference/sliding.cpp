#include "core/inference/sliding.h"

#include "core/base/fresh_pages.h"
#include "core/base/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/checked_size.h"
#include "core/models/constant_scores.h"
#include "core/base/interrupt.h"
#include "core/base/korv_log.h"
#include "core/machine/worker_threads.h"

namespace korv {

std::vector<int64_t> compute_steps(int64_t n, int64_t p, float step) {
    if (n < p) throw std::runtime_error("image smaller than patch (pad first)");
    const double target = static_cast<double>(step * static_cast<float>(p));
    const int64_t k = static_cast<int64_t>(std::ceil(static_cast<double>(n - p) / target)) + 1;
    if (k <= 1) return {0};
    // Spread the tiles evenly: the stride shrinks below the target so that
    // the last tile ends flush with the axis.
    const double stride = static_cast<double>(n - p) / static_cast<double>(k - 1);
    std::vector<int64_t> starts(static_cast<size_t>(k));
    for (int64_t i = 0; i < k; ++i) starts[i] = std::llround(static_cast<double>(i) * stride);
    return starts;
}

namespace {

// A zero-filled float buffer advised as huge pages before first touch, its
// pages brought in by the whole team: the accumulator and the tile's
// output span hundreds of megabytes.
std::vector<float> zeroed_floats(int64_t count) {
    std::vector<float> buffer;
    buffer.reserve(static_cast<size_t>(count));
    advise_huge_pages(buffer.data(), static_cast<size_t>(count) * sizeof(float));
    populate_fresh_pages(buffer.data(), static_cast<size_t>(count) * sizeof(float));
    buffer.resize(static_cast<size_t>(count), 0.0f);
    return buffer;
}

// zeroed_floats in the memory of `spare` when it holds enough; `spare` is
// left empty.
std::vector<float> zeroed_floats(int64_t count, std::vector<float>* spare) {
    std::vector<float> buffer;
    if (spare) std::swap(buffer, *spare);
    if (buffer.capacity() < static_cast<size_t>(count)) {
        buffer = std::vector<float>();
        return zeroed_floats(count);
    }
    buffer.assign(static_cast<size_t>(count), 0.0f);
    return buffer;
}

// Floats that are never value-initialised: their pages come in on every
// thread, zeroed there when asked, where a vector's fill would clear
// hundreds of megabytes on one.
class FloatScratch {
public:
    enum Start { kAnyValues, kZeros };
    FloatScratch(int64_t count, Start start) : data_(new float[static_cast<size_t>(count)]) {
        const size_t bytes = static_cast<size_t>(count) * sizeof(float);
        advise_huge_pages(data_.get(), bytes);
        populate_fresh_pages(data_.get(), bytes);
        float* const data = data_.get();
        if (start == kZeros)
            parallel_blocks(count, [&](int64_t begin, int64_t end) { std::fill(data + begin, data + end, 0.0f); });
    }
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    void release() { data_.reset(); }

private:
    std::unique_ptr<float[]> data_;
};

}  // namespace

// The centre of an even extent is the upper middle voxel (p div 2), so the
// map is not mirror-symmetric there: for p = 4 the z profile at 0..3 is
// exp(-8), exp(-2), 1, exp(-2) before scaling.
std::vector<float> gaussian_map(const std::array<int64_t, 3>& patch) {
    const int64_t pz = patch[0], py = patch[1], px = patch[2];
    float sigma[3], centre[3];
    for (int a = 0; a < 3; ++a) {
        sigma[a] = static_cast<float>(patch[a]) * 0.125f;
        centre[a] = static_cast<float>(patch[a] / 2);
    }
    // Fresh pages of the map come in on every thread: on a node short of
    // free memory a single thread's faults cost more than the map's sums.
    std::vector<float> map = zeroed_floats(pz * py * px);
    // Largest and smallest are exact in any order: the map does not depend
    // on the thread count.
    double largest = 0.0;
#pragma omp parallel for schedule(static) reduction(max : largest)
    for (int64_t z = 0; z < pz; ++z) {
        const float dz = (static_cast<float>(z) - centre[0]) / sigma[0];
        size_t i = static_cast<size_t>(z * py * px);
        for (int64_t y = 0; y < py; ++y) {
            const float dy = (static_cast<float>(y) - centre[1]) / sigma[1];
            for (int64_t x = 0; x < px; ++x, ++i) {
                const float dx = (static_cast<float>(x) - centre[2]) / sigma[2];
                const float s = (dx * dx + dy * dy) + dz * dz;
                const double g = std::exp(-0.5 * static_cast<double>(s));
                map[i] = static_cast<float>(g);
                largest = std::max(largest, g);
            }
        }
    }
    const double factor = largest > 0.0 ? 10.0 / largest : 1.0;
    float smallest = std::numeric_limits<float>::infinity();
    const int64_t n = static_cast<int64_t>(map.size());
#pragma omp parallel for schedule(static) reduction(min : smallest)
    for (int64_t i = 0; i < n; ++i) {
        float& v = map[i];
        v = static_cast<float>(static_cast<double>(v) * factor);
        if (v > 0.0f) smallest = std::min(smallest, v);
    }
    // Every covered voxel must receive a positive weight, or normalisation
    // would divide by zero.
    if (smallest == std::numeric_limits<float>::infinity()) smallest = 1e-6f;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        if (map[i] == 0.0f) map[i] = smallest;
    }
    return map;
}

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

bool profiling_env() {
    return std::getenv("KORVANE_PHASE") != nullptr || std::getenv("KORVANE_OP_PROFILE") != nullptr;
}

struct Grid {
    int64_t nz, ny, nx;
    int64_t voxels() const { return checked_product({nz, ny, nx}, "the padded image"); }
};

// Weighted accumulation of one tile into the grid at origin (sz, sy, sx):
// accumulator planes [k0, k1), plane k from the tile's class channels[k].
// Each caller owns a disjoint plane range, so workers never write the same
// plane; out and map are only read.
void accumulate_classes(int64_t k0, int64_t k1, const int64_t* channels, const float* out, const float* map,
                        const std::array<int64_t, 3>& patch, float* acc, const Grid& grid,
                        int64_t sz, int64_t sy, int64_t sx) {
    const int64_t pz = patch[0], py = patch[1], px = patch[2];
    for (int64_t k = k0; k < k1; ++k) {
        const int64_t c = channels[k];
        for (int64_t z = 0; z < pz; ++z) {
            for (int64_t y = 0; y < py; ++y) {
                const float* o = out + ((c * pz + z) * py + y) * px;
                const float* m = map + (z * py + y) * px;
                float* a = acc + ((k * grid.nz + sz + z) * grid.ny + sy + y) * grid.nx + sx;
                for (int64_t x = 0; x < px; ++x) a[x] += o[x] * m[x];
            }
        }
    }
}

// weight[sz + z][sy + y][sx + x] += map[z][y][x] over one tile.
void add_map(const float* map, const std::array<int64_t, 3>& patch, float* weight, const Grid& grid,
             int64_t sz, int64_t sy, int64_t sx) {
    const int64_t py = patch[1], px = patch[2];
    for (int64_t z = 0; z < patch[0]; ++z) {
        for (int64_t y = 0; y < py; ++y) {
            const float* m = map + (z * py + y) * px;
            float* w = weight + ((sz + z) * grid.ny + sy + y) * grid.nx + sx;
            for (int64_t x = 0; x < px; ++x) w[x] += m[x];
        }
    }
}

// Copies the tile at origin (sz, sy, sx) of the image, row by row.
void gather_tile(const Volume& image, const std::array<int64_t, 3>& patch, int64_t sz, int64_t sy,
                 int64_t sx, float* tile) {
    const int64_t py = patch[1], px = patch[2];
    for (int64_t z = 0; z < patch[0]; ++z) {
        for (int64_t y = 0; y < py; ++y) {
            std::memcpy(tile + (z * py + y) * px, image.data.data() + ((sz + z) * image.ny + sy + y) * image.nx + sx,
                        static_cast<size_t>(px) * sizeof(float));
        }
    }
}

// Joins every started worker on all exits, so a failed thread start never
// leaves a joinable thread behind.
struct Workers {
    std::vector<std::thread> threads;
    ~Workers() { join(); }
    void join() {
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
};

// Zero-padded copy of vol at least the patch's size, the extra voxels split
// evenly (the odd one after the image). Worked example: extent 100, patch
// 128 puts the image at offset 14.
Volume pad_to_patch(const Volume& vol, const std::array<int64_t, 3>& patch,
                    std::array<int64_t, 3>& offset) {
    Volume work;
    work.nz = std::max(vol.nz, patch[0]);
    work.ny = std::max(vol.ny, patch[1]);
    work.nx = std::max(vol.nx, patch[2]);
    offset = {(work.nz - vol.nz) / 2, (work.ny - vol.ny) / 2, (work.nx - vol.nx) / 2};
    work.data = zeroed_floats(checked_product({work.nz, work.ny, work.nx}, "the padded image"));
    for (int64_t z = 0; z < vol.nz; ++z) {
        for (int64_t y = 0; y < vol.ny; ++y) {
            const float* src = vol.data.data() + (z * vol.ny + y) * vol.nx;
            float* dst = work.data.data() + ((z + offset[0]) * work.ny + y + offset[1]) * work.nx + offset[2];
            std::memcpy(dst, src, static_cast<size_t>(vol.nx) * sizeof(float));
        }
    }
    return work;
}

}  // namespace

std::array<int64_t, 3> fit_tile(const Extents& n, const std::array<int64_t, 3>& patch,
                                const std::array<int64_t, 3>& declared, int64_t multiple) {
    std::array<int64_t, 3> tile = patch;
    if (multiple < 1) return tile;
    for (int a = 0; a < 3; ++a) {
        if (declared[a] != -1 || n[a] >= patch[a]) continue;
        const int64_t rounded = (std::max<int64_t>(n[a], 1) + multiple - 1) / multiple * multiple;
        tile[a] = std::min(rounded, patch[a]);
    }
    return tile;
}

namespace {

// Which class channels the window accumulates over the image: those that
// some member varies. A channel that every member pins to one value (see
// constant_scores.h) is the mean of those values everywhere, as the
// weighted average of constant tiles would give it, and is filled in at
// the end. An engine accumulates on its device only when every channel is
// kept: the memory saved on the host matters more than the transfer.
struct ChannelPlan {
    std::vector<int64_t> kept;                // accumulator plane k holds class kept[k]
    std::vector<std::optional<float>> fixed;  // per class: its value, when no member varies it
};

ChannelPlan plan_channels(const ModelSet& models, int64_t nc, size_t members) {
    ChannelPlan plan;
    plan.fixed = ensemble_constant_channels(models, nc, members);
    for (int64_t c = 0; c < nc; ++c) {
        if (!plan.fixed[c]) plan.kept.push_back(c);
    }
    return plan;
}

// Each pinned class's plane of `plane` voxels in `scores` takes its value.
void fill_pinned_planes(const ChannelPlan& channels, int64_t plane, float* scores) {
    for (size_t c = 0; c < channels.fixed.size(); ++c) {
        if (!channels.fixed[c]) continue;
        float* dst = scores + static_cast<int64_t>(c) * plane;
        const float value = *channels.fixed[c];
        parallel_blocks(plane, [&](int64_t begin, int64_t end) { std::fill(dst + begin, dst + end, value); });
    }
}

void check_class_count(const Engine& engine, size_t f, const std::string& model, int64_t num_classes) {
    const int64_t engine_classes = engine.num_classes();
    if (engine_classes != num_classes)
        throw std::runtime_error("fold " + std::to_string(f) + " (" + model + ") declares num_classes=" +
                                 std::to_string(engine_classes) +
                                 " but caller passed num_classes=" + std::to_string(num_classes));
}

}  // namespace

ClassScores sliding_window(const Volume& vol, const ModelSet& models, const SlidingParams& params,
                           SlidingReport* report) {
    std::array<int64_t, 3> patch = params.patch;
    const int64_t num_classes = params.num_classes;
    const int32_t threads = params.threads > 0 ? params.threads : worker_threads();
    const float step = params.step;
    if (models.empty()) throw std::runtime_error("no model paths provided");
    EngineTuning engine_tuning = params.tuning;
    if (engine_tuning.trt_cache.empty()) engine_tuning.trt_cache = params.trt_cache;
    const size_t n_folds = params.members > 0 ? std::min(params.members, models.size()) : models.size();

    // The first model is loaded before anything of the image's or the
    // classes' size is allocated: its class count and the extents it
    // accepts decide those sizes.
    auto load = [&](size_t f) {
        log_tag("weight", "%zu/%zu  %s", f + 1, n_folds, models[f].path().c_str());
        const Clock::time_point t0 = Clock::now();
        std::unique_ptr<Engine> engine =
            make_engine(models[f], patch, threads, params.device, engine_tuning, params.verbose);
        if (report) {
            report->folds.emplace_back();
            report->folds.back().make_engine_ms = elapsed_ms(t0, Clock::now());
        }
        check_class_count(*engine, f, models[f].path(), num_classes);
        return engine;
    };
    const ChannelPlan channels = plan_channels(models, num_classes, n_folds);
    const int64_t n_kept = static_cast<int64_t>(channels.kept.size());
    // One arena for every member; released after the last tile, so the
    // scores built from the accumulator and the outputs have the memory.
    std::unique_ptr<SharedArena> arena = share_arena(engine_tuning);
    std::unique_ptr<Engine> engine = load(0);
    const std::array<int64_t, 3> tile =
        fit_tile({vol.nz, vol.ny, vol.nx}, patch, engine->declared_extents(), engine->extent_multiple());
    if (tile != patch) {
        engine->set_tile(tile);
        patch = tile;
    }
    if (report) report->tile = patch;

    const int64_t pz = patch[0], py = patch[1], px = patch[2];
    // Tiles are gathered from vol itself when it covers the patch, so only a
    // padded image costs a second volume.
    const bool padded = vol.nz < pz || vol.ny < py || vol.nx < px;
    std::array<int64_t, 3> offset{0, 0, 0};
    Volume padded_vol;
    if (padded) padded_vol = pad_to_patch(vol, patch, offset);
    const Volume& work = padded ? padded_vol : vol;
    const Grid grid{work.nz, work.ny, work.nx};

    const std::vector<int64_t> steps_z = compute_steps(grid.nz, pz, step);
    const std::vector<int64_t> steps_y = compute_steps(grid.ny, py, step);
    const std::vector<int64_t> steps_x = compute_steps(grid.nx, px, step);
    const int64_t n_tiles = static_cast<int64_t>(steps_z.size() * steps_y.size() * steps_x.size());
    log_tag("infer",
            "image (Z,Y,X) (%ld,%ld,%ld)  patch (%ld,%ld,%ld)  step %.2f  tiles %ld  weights %zu  backend %s",
            grid.nz, grid.ny, grid.nx, pz, py, px, step, n_tiles, n_folds, backend_name());

    const int64_t nc = num_classes;
    // With constant channels the scores are built after the last tile. When
    // one unpadded tile is the whole image, they are built in the tile's
    // output, which has their layout; with one model too, that output is
    // already the scores of the classes it learned: nothing is accumulated.
    const bool scores_in_tile = n_kept < nc && n_tiles == 1 && !padded;
    const bool lone_output = scores_in_tile && n_folds == 1;

    SlidingReuse own;
    SlidingReuse& reuse = params.reuse ? *params.reuse : own;
    const std::array<int64_t, 3> grid_extents{grid.nz, grid.ny, grid.nx};
    // A run that accumulates nothing leaves the map and weights to the next.
    const bool reused = lone_output || (!reuse.map.empty() && reuse.patch == patch && reuse.grid == grid_extents);
    if (!reused) {
        reuse = SlidingReuse();
        reuse.map = gaussian_map(patch);
        reuse.weight = zeroed_floats(grid.voxels());
        reuse.patch = patch;
        reuse.grid = grid_extents;
    }
    const std::vector<float>& map = reuse.map;
    const int64_t tile_voxels = checked_product({pz, py, px}, "the tile");
    // Without constant channels the accumulator becomes the scores: it
    // takes the spare memory. With them it is scratch, as are the weights
    // and the tile's input and output, which every tile writes whole.
    const int64_t acc_count = lone_output ? 0 : checked_product({n_kept, grid.voxels()}, "the score accumulator");
    std::vector<float> acc_scores;
    FloatScratch acc_scratch(n_kept < nc ? acc_count : 0, FloatScratch::kZeros);
    if (n_kept == nc) acc_scores = zeroed_floats(acc_count, params.spare_scores);
    float* const acc = n_kept < nc ? acc_scratch.data() : acc_scores.data();
    std::vector<float>& weight = reuse.weight;
    FloatScratch tile_in(tile_voxels, FloatScratch::kAnyValues);
    // Scores built in the tile's output take the spare memory for it.
    // Otherwise the spare, held through the runs, would add to their peak:
    // it goes now.
    const int64_t out_count = checked_product({nc, tile_voxels}, "the tile output");
    std::vector<float> scores_out;
    if (scores_in_tile) {
        if (params.spare_scores) std::swap(scores_out, *params.spare_scores);
        // Any content will do: the engine writes all of it.
        if (scores_out.size() != static_cast<size_t>(out_count)) {
            if (scores_out.capacity() < static_cast<size_t>(out_count)) scores_out = std::vector<float>();
            resize_fresh(scores_out, static_cast<size_t>(out_count));
        }
    } else if (n_kept < nc && params.spare_scores) {
        *params.spare_scores = std::vector<float>();
    }
    FloatScratch tile_scratch(scores_in_tile ? 0 : out_count, FloatScratch::kAnyValues);
    float* const tile_out = scores_in_tile ? scores_out.data() : tile_scratch.data();

    const int64_t workers = std::max<int64_t>(std::min<int64_t>(threads, n_kept), 1);
    const int64_t chunk = (n_kept + workers - 1) / workers;
    Workers pool;
    pool.threads.reserve(static_cast<size_t>(workers));

    for (size_t f = 0; f < n_folds; ++f) {
        stop_if_interrupted();
        if (f > 0) engine = load(f);
        FoldTiming scratch;
        FoldTiming& times = report ? report->folds.back() : scratch;
        int64_t done = 0;
        for (int64_t sz : steps_z) {
            for (int64_t sy : steps_y) {
                for (int64_t sx : steps_x) {
                    const Clock::time_point t_gather = Clock::now();
                    gather_tile(work, patch, sz, sy, sx, tile_in.data());
                    const Clock::time_point t_run = Clock::now();
                    engine->run_tile(tile_in.data(), tile_out);
                    const Clock::time_point t_acc = Clock::now();
                    for (int64_t t = 1; t < workers && !lone_output; ++t) {
                        const int64_t k0 = t * chunk, k1 = std::min((t + 1) * chunk, n_kept);
                        if (k0 >= k1) continue;
                        pool.threads.emplace_back(accumulate_classes, k0, k1, channels.kept.data(),
                                                  tile_out, map.data(), std::cref(patch), acc,
                                                  std::cref(grid), sz, sy, sx);
                    }
                    if (!lone_output)
                        accumulate_classes(0, std::min(chunk, n_kept), channels.kept.data(), tile_out, map.data(),
                                           patch, acc, grid, sz, sy, sx);
                    pool.join();
                    // Every fold visits the same tiles with the same map, and so does
                    // every run over this grid: the sums of an earlier one stand.
                    if (f == 0 && !reused) add_map(map.data(), patch, weight.data(), grid, sz, sy, sx);
                    const Clock::time_point t_end = Clock::now();
                    times.gather_ms += elapsed_ms(t_gather, t_run);
                    times.run_ms += elapsed_ms(t_run, t_acc);
                    times.accumulate_ms += elapsed_ms(t_acc, t_end);
                    log_progress("tile", ++done, n_tiles);
                    // The workers are joined: a stop here leaves nothing running.
                    stop_if_interrupted();
                }
            }
        }
        times.tiles = done;
        engine.reset();
    }
    // The tiles and the models' arena are no longer needed; free them
    // before the result is built.
    arena.reset();
    padded_vol = Volume{};
    tile_in.release();
    tile_scratch.release();

    // Average over tiles (Gaussian-weighted) and folds. Every voxel lies in
    // at least one tile and every map element is positive: no zero divisor.
    const float folds = static_cast<float>(n_folds);
    const int64_t voxels = grid.voxels();
    ClassScores scores;
    scores.nc = nc;
    scores.nz = vol.nz;
    scores.ny = vol.ny;
    scores.nx = vol.nx;
    if (scores_in_tile) {
        // The tile is the image: each kept plane's average lands in its own
        // plane, the pinned planes take their value.
        const float* w = weight.data();
        for (int64_t k = 0; k < n_kept && !lone_output; ++k) {
            const float* a = acc + k * voxels;
            float* dst = scores_out.data() + channels.kept[k] * voxels;
#pragma omp parallel for schedule(static)
            for (int64_t i = 0; i < voxels; ++i) dst[i] = a[i] / (w[i] * folds);
        }
        fill_pinned_planes(channels, voxels, scores_out.data());
        scores.data = std::move(scores_out);
        return scores;
    }
    for (int64_t k = 0; k < n_kept; ++k) {
        float* a = acc + k * voxels;
        const float* w = weight.data();
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < voxels; ++i) a[i] /= w[i] * folds;
    }

    if (n_kept < nc) {
        // Every class plane of the image: the accumulated ones cropped back,
        // the pinned ones filled with their value.
        const int64_t plane = checked_product({vol.nz, vol.ny, vol.nx}, "the image");
        std::vector<float> full = zeroed_floats(checked_product({nc, plane}, "the class scores"));
        for (int64_t k = 0; k < n_kept; ++k) {
            float* dst = full.data() + channels.kept[k] * plane;
#pragma omp parallel for schedule(static)
            for (int64_t z = 0; z < vol.nz; ++z) {
                for (int64_t y = 0; y < vol.ny; ++y) {
                    const float* src =
                        acc + ((k * grid.nz + z + offset[0]) * grid.ny + y + offset[1]) * grid.nx + offset[2];
                    std::memcpy(dst + (z * vol.ny + y) * vol.nx, src, static_cast<size_t>(vol.nx) * sizeof(float));
                }
            }
        }
        fill_pinned_planes(channels, plane, full.data());
        scores.data = std::move(full);
        return scores;
    }
    if (padded) {
        // Crop in place: each destination row lies at or before its source
        // row and after every earlier source row, so moving rows in order
        // never overwrites a row still to be read.
        for (int64_t c = 0; c < nc; ++c) {
            for (int64_t z = 0; z < vol.nz; ++z) {
                for (int64_t y = 0; y < vol.ny; ++y) {
                    const float* src = acc + ((c * grid.nz + z + offset[0]) * grid.ny + y + offset[1]) * grid.nx + offset[2];
                    float* dst = acc + ((c * vol.nz + z) * vol.ny + y) * vol.nx;
                    std::memmove(dst, src, static_cast<size_t>(vol.nx) * sizeof(float));
                }
            }
        }
        acc_scores.resize(static_cast<size_t>(nc * vol.nz * vol.ny * vol.nx));
    }
    scores.data = std::move(acc_scores);
    return scores;
}

bool sliding_profiling_on() { return profiling_env(); }

std::string sliding_report_text(const SlidingReport& report) {
    std::string text;
    char line[512];
    for (size_t f = 0; f < report.folds.size(); ++f) {
        const FoldTiming& t = report.folds[f];
        std::snprintf(line, sizeof line, "[sliding] fold %zu make_engine (model load + session + resize): %.1f ms\n",
                      f, t.make_engine_ms);
        text += line;
        auto mean = [&t](double total) { return t.tiles > 1 ? total / static_cast<double>(t.tiles) : total; };
        std::snprintf(line, sizeof line,
                      "\n[sliding] fold %zu CPU/GPU split over %lld tiles:\n"
                      "  patch gather (CPU)      : %8.1f ms  (%6.1f ms/tile)\n"
                      "  run_tile (GPU+xfer)     : %8.1f ms  (%6.1f ms/tile)\n"
                      "  gaussian accumulate(CPU): %8.1f ms  (%6.1f ms/tile)\n",
                      f, static_cast<long long>(t.tiles), t.gather_ms, mean(t.gather_ms), t.run_ms, mean(t.run_ms),
                      t.accumulate_ms, mean(t.accumulate_ms));
        text += line;
    }
    return text;
}

void print_sliding_report(const SlidingReport& report) {
    if (sliding_profiling_on()) log_report(sliding_report_text(report).c_str());
}

}  // namespace korv
