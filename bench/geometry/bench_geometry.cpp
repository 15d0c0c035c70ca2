// Resampling throughput on one real brain, for the side-by-side comparison
// with scipy driven by run_bench.py:
//   bench_geometry IN.f32 NZ NY NX THREADS...
// IN holds NZ*NY*NX floats at 1 mm, x fastest. For each thread count prints
//   cubic THREADS SECONDS        1 mm -> 0.75 mm, best of 5
//   trilinear18 THREADS SECONDS  18 class planes 0.75 mm -> 1 mm, best of 5
#include "core/image/preprocess.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kClasses = 18;
constexpr int kRepeats = 5;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s IN.f32 NZ NY NX THREADS...\n", argv[0]);
        return 2;
    }
    korv::Volume vol;
    vol.nz = std::atoll(argv[2]);
    vol.ny = std::atoll(argv[3]);
    vol.nx = std::atoll(argv[4]);
    vol.data.resize(static_cast<size_t>(vol.nz * vol.ny * vol.nx));
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f || std::fread(vol.data.data(), sizeof(float), vol.data.size(), f) != vol.data.size()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::fclose(f);

    const korv::Extents up = korv::compute_new_shape({vol.nz, vol.ny, vol.nx}, {1.0f, 1.0f, 1.0f},
                                                     {0.75f, 0.75f, 0.75f});
    std::printf("shape %lld %lld %lld -> %lld %lld %lld\n", (long long)vol.nz, (long long)vol.ny,
                (long long)vol.nx, (long long)up[0], (long long)up[1], (long long)up[2]);
    for (int a = 5; a < argc; ++a) {
        const int threads = std::atoi(argv[a]);
        omp_set_num_threads(threads);

        double best = 1e30;
        korv::Volume fine;
        for (int r = 0; r < kRepeats; ++r) {
            fine = korv::Volume();
            const auto t0 = std::chrono::steady_clock::now();
            fine = korv::resample_cubic(vol, up[0], up[1], up[2]);
            best = std::min(best, seconds_since(t0));
        }
        std::printf("cubic %d %.6f\n", threads, best);

        // As in the pipeline, each plane's result is consumed (here: one
        // voxel read) and released before the next plane.
        best = 1e30;
        double sink = 0.0;
        for (int r = 0; r < kRepeats; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int c = 0; c < kClasses; ++c) {
                const korv::Volume back = korv::resample_trilinear(fine, vol.nz, vol.ny, vol.nx);
                sink += back.data[back.data.size() / 2];
            }
            best = std::min(best, seconds_since(t0));
        }
        if (sink == 12345.0) std::printf("\n");
        std::printf("trilinear18 %d %.6f\n", threads, best);
        std::fflush(stdout);
    }
    return 0;
}
