// Timings of the NIfTI reader and writers; run_bench.py runs nibabel on the
// same files and prints the ratios.
//
//   bench_nifti load PATH REPS [VOLUME]
//       best wall time of load_nifti_ras(PATH, VOLUME) (volume 0 by default)
//   bench_nifti tpm BRAIN OUT.nii.gz REPS
//       an 18-class probability map on BRAIN's grid, written as .nii.gz with
//       1 and 2 compression threads (best of REPS), then the written stream decoded again
//       with 1 and 2 threads (the reader's own decoding step of the whole
//       4-D stream)
// Output: one "key seconds" line per measurement.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compression/deflux.hpp"
#include "core/nifti/nifti_io.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_of(int reps, F&& f) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

void set_threads(int n) { setenv("DEFLUX_THREADS", std::to_string(n).c_str(), 1); }

// Softmax over 18 classes of how close the voxel intensity is to each
// class's centre; background is class 0 with certainty. Smooth in the value,
// noisy in the mantissa like a network's output.
std::vector<float> make_tpm(const korv::NiftiImage& brain, int64_t classes) {
    const std::vector<float>& v = brain.vol.data;
    const size_t count = v.size();
    std::vector<float> tpm(count * classes, 0.0f);
    for (size_t i = 0; i < count; ++i) {
        if (v[i] <= 0.0f) {
            tpm[i] = 1.0f;
            continue;
        }
        float e[64];
        float sum = 0.0f;
        for (int64_t c = 0; c < classes; ++c) {
            const float d = (v[i] - 255.0f * float(c) / float(classes - 1)) / 20.0f;
            e[c] = std::exp(-d * d);
            sum += e[c];
        }
        for (int64_t c = 0; c < classes; ++c) tpm[c * count + i] = e[c] / sum;
    }
    return tpm;
}

int run_load(const std::string& path, int reps, int64_t volume) {
    size_t voxels = 0;
    const double s = best_of(reps, [&] { voxels = korv::load_nifti_ras(path, volume).vol.data.size(); });
    std::printf("load %.6f\n", s);
    std::printf("load_voxels %zu\n", voxels);
    return 0;
}

int run_tpm(const std::string& brain_path, const std::string& out, int reps) {
    const korv::NiftiImage brain = korv::load_nifti_ras(brain_path);
    const int64_t classes = 18;
    const std::vector<float> tpm = make_tpm(brain, classes);
    std::printf("tpm_raw_bytes %zu\n", 352 + tpm.size() * sizeof(float));
    for (int threads : {1, 2}) {
        set_threads(threads);
        const double s =
            best_of(reps, [&] { korv::save_nifti_tpm(out, brain, tpm.data(), classes); });
        std::printf("write_t%d %.6f\n", threads, s);
    }
    std::ifstream in(out, std::ios::binary);
    const std::vector<uint8_t> packed(std::istreambuf_iterator<char>(in), {});
    std::printf("tpm_gz_bytes %zu\n", packed.size());
    for (int threads : {1, 2}) {
        set_threads(threads);
        const double s = best_of(reps, [&] {
            const std::vector<uint8_t> file =
                deflux::zlib::inflate(packed.data(), packed.size(), {deflux::zlib::gzip, threads});
            if (file.size() != 352 + tpm.size() * sizeof(float)) std::abort();
        });
        std::printf("read_t%d %.6f\n", threads, s);
    }
    unsetenv("DEFLUX_THREADS");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "load" && (argc == 4 || argc == 5))
        return run_load(argv[2], std::atoi(argv[3]), argc == 5 ? std::atoll(argv[4]) : 0);
    if (mode == "tpm" && argc == 5) return run_tpm(argv[2], argv[3], std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: bench_nifti load PATH REPS [VOLUME] | bench_nifti tpm BRAIN OUT.nii.gz REPS\n");
    return 2;
}
