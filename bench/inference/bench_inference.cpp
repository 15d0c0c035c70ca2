// Cost of the sliding-window driver around ONNX Runtime, on a U-Net of
// realistic size over a brain-sized volume.
//
//   bench_inference MODEL [--extents Z Y X] [--patch P] [--threads N] [--folds 1,2]
//
// Side by side, each in a process of its own (so that peak memory is per
// run): the bare engine (one session, every tile through run_tile, nothing
// else) and the driver with 1, 2, ... folds. The driver's own timing report
// gives the session creation and run_tile times; everything else it spends
// (gather, accumulate, worker start/join, padding, normalisation) is
// overhead, printed as a fraction of the summed run_tile time. That includes
// the first touch of the accumulator's pages, which on a virtual machine
// whose host backs guest memory lazily can cost a second or more for the
// first run of a process tree; later runs show the driver's own cost.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/inference/engine.h"
#include "core/inference/sliding.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Result {
    double total_ms = 0;    // the whole run
    double session_ms = 0;  // summed make_engine
    double run_ms = 0;      // summed run_tile
    double gather_ms = 0;
    double accumulate_ms = 0;
    long tiles = 0;
    long peak_kb = 0;       // filled in by the parent
    bool ok = false;
};

korv::Volume make_volume(int64_t nz, int64_t ny, int64_t nx) {
    korv::Volume vol;
    vol.nz = nz;
    vol.ny = ny;
    vol.nx = nx;
    vol.data.resize(static_cast<size_t>(nz * ny * nx));
    uint32_t state = 2024u;
    size_t i = 0;
    for (int64_t z = 0; z < nz; ++z) {
        for (int64_t y = 0; y < ny; ++y) {
            for (int64_t x = 0; x < nx; ++x, ++i) {
                state = state * 1664525u + 1013904223u;
                const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
                vol.data[i] = std::sin(0.05f * z) * std::cos(0.04f * y) + std::sin(0.06f * x) + 0.3f * noise;
            }
        }
    }
    return vol;
}

// Same tiles as the driver visits, through one engine, nothing else.
Result run_bare(const korv::Volume& vol, const std::string& model, std::array<int64_t, 3> patch,
                int32_t threads) {
    Result r;
    const auto sz = korv::compute_steps(vol.nz, patch[0], 0.5f);
    const auto sy = korv::compute_steps(vol.ny, patch[1], 0.5f);
    const auto sx = korv::compute_steps(vol.nx, patch[2], 0.5f);
    Clock::time_point t0 = Clock::now();
    const korv::ModelFile model_file = korv::ModelFile::read(model);
    auto engine = korv::make_engine(model_file, patch, threads, "cpu", korv::EngineTuning{}, false);
    r.session_ms = ms_since(t0);
    const int64_t tile = patch[0] * patch[1] * patch[2];
    std::vector<float> in(static_cast<size_t>(tile)), out(static_cast<size_t>(tile * engine->num_classes()));
    for (int64_t z0 : sz) {
        for (int64_t y0 : sy) {
            for (int64_t x0 : sx) {
                for (int64_t z = 0; z < patch[0]; ++z) {
                    for (int64_t y = 0; y < patch[1]; ++y) {
                        std::memcpy(in.data() + (z * patch[1] + y) * patch[2],
                                    vol.data.data() + ((z0 + z) * vol.ny + y0 + y) * vol.nx + x0,
                                    static_cast<size_t>(patch[2]) * sizeof(float));
                    }
                }
                Clock::time_point t = Clock::now();
                engine->run_tile(in.data(), out.data());
                r.run_ms += ms_since(t);
                ++r.tiles;
            }
        }
    }
    r.total_ms = ms_since(t0);
    r.ok = true;
    return r;
}

// The driver with its timing report.
Result run_driver(const korv::Volume& vol, const std::string& model, std::array<int64_t, 3> patch,
                  int32_t threads, int folds) {
    Result r;
    korv::SlidingParams params;
    params.patch = patch;
    params.num_classes = 18;
    params.threads = threads;
    params.verbose = false;
    params.device = "cpu";
    korv::SlidingReport report;
    Clock::time_point t0 = Clock::now();
    korv::ClassScores scores = korv::sliding_window(vol, std::vector<std::string>(folds, model), params, &report);
    r.total_ms = ms_since(t0);
    for (const korv::FoldTiming& t : report.folds) {
        r.session_ms += t.make_engine_ms;
        r.tiles += static_cast<long>(t.tiles);
        r.gather_ms += t.gather_ms;
        r.run_ms += t.run_ms;
        r.accumulate_ms += t.accumulate_ms;
    }
    r.ok = scores.data.size() == static_cast<size_t>(18 * vol.nz * vol.ny * vol.nx);
    return r;
}

// Runs `job` in a child process; its peak resident size comes from wait4.
template <class Job>
Result in_child(Job job) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Result r;
        try {
            r = job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
        }
        if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Result r;
    if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = false;
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    r.peak_kb = usage.ru_maxrss;
    return r;
}

double mb(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL [--extents Z Y X] [--patch P] [--threads N] [--folds 1,2]\n", argv[0]);
        return 2;
    }
    const std::string model = argv[1];
    int64_t extents[3] = {190, 230, 190};
    int64_t p = 96;
    int32_t threads = 2;
    std::vector<int> fold_counts{1, 2};
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--extents" && i + 3 < argc) {
            for (int a = 0; a < 3; ++a) extents[a] = std::atoll(argv[++i]);
        } else if (arg == "--patch" && i + 1 < argc) {
            p = std::atoll(argv[++i]);
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (arg == "--folds" && i + 1 < argc) {
            fold_counts.clear();
            for (const char* s = argv[++i]; *s != '\0';) {
                char* end;
                fold_counts.push_back(static_cast<int>(std::strtol(s, &end, 10)));
                s = *end == ',' ? end + 1 : end;
            }
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    const std::array<int64_t, 3> patch{p, p, p};
    const korv::Volume vol = make_volume(extents[0], extents[1], extents[2]);
    std::printf("volume %ldx%ldx%ld, patch %ld^3, %d ONNX Runtime threads, model %s\n", vol.nz, vol.ny,
                vol.nx, p, threads, model.c_str());

    const Result bare = in_child([&] { return run_bare(vol, model, patch, threads); });
    if (!bare.ok) return 1;
    std::printf("\nbare engine      : session %7.0f ms   run_tile %8.0f ms over %ld tiles (%.0f ms/tile)   peak RSS %6.0f MB\n",
                bare.session_ms, bare.run_ms, bare.tiles, bare.run_ms / bare.tiles, bare.peak_kb / 1024.0);

    // What the driver may add to the bare engine's peak: accumulator, weight
    // sum, map (and a padded copy of the image when it is smaller than the patch).
    const bool padded = vol.nz < p || vol.ny < p || vol.nx < p;
    const double work_voxels = static_cast<double>(std::max(vol.nz, p) * std::max(vol.ny, p) * std::max(vol.nx, p));
    const double driver_bytes = (18.0 + 1.0) * work_voxels * 4 + static_cast<double>(p * p * p) * 4 +
                                (padded ? work_voxels * 4 : 0.0);
    std::printf("driver buffers   : accumulator + weight sum + map%s = %.0f MB\n", padded ? " + padded image" : "",
                mb(driver_bytes));

    bool all_ok = true;
    for (int folds : fold_counts) {
        const Result r = in_child([&] { return run_driver(vol, model, patch, threads, folds); });
        if (!r.ok) return 1;
        const double overhead = r.total_ms - r.session_ms - r.run_ms;
        std::printf("\ndriver, %d fold%s : total %8.0f ms = session %6.0f ms (%.0f ms/fold) + run_tile %8.0f ms"
                    " + overhead %6.0f ms\n",
                    folds, folds > 1 ? "s" : " ", r.total_ms, r.session_ms, r.session_ms / folds, r.run_ms, overhead);
        std::printf("                   overhead / run_tile = %.2f %%  (gather %.0f ms, accumulate %.0f ms, "
                    "rest %.0f ms; target <= 5 %%)\n",
                    100.0 * overhead / r.run_ms, r.gather_ms, r.accumulate_ms,
                    overhead - r.gather_ms - r.accumulate_ms);
        std::printf("                   run_tile driver / bare = %.3f   total driver / (folds x bare) = %.3f\n",
                    r.run_ms / (bare.run_ms * folds), r.total_ms / (bare.total_ms * folds));
        // Beyond its buffers the driver holds a worker's stack and the step
        // lists: allow 2 MB.
        const double extra_mb = (r.peak_kb - bare.peak_kb) / 1024.0;
        const bool memory_ok = extra_mb <= mb(driver_bytes) + 2.0;
        std::printf("                   peak RSS %.1f MB = bare peak %.1f MB + %.1f MB (driver buffers %.1f MB): %s\n",
                    r.peak_kb / 1024.0, bare.peak_kb / 1024.0, extra_mb, mb(driver_bytes),
                    memory_ok ? "within" : "OVER");
        all_ok = all_ok && overhead <= 0.05 * r.run_ms && memory_ok;
    }
    return all_ok ? 0 : 3;
}
