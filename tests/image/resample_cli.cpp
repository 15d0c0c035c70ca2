// Command-line access to the interpolators for the scipy comparison:
//   resample_cli trilinear|cubic IN.f32 NZ NY NX OZ OY OX OUT.f32 [THREADS]
// reads NZ*NY*NX little-endian floats (x fastest), writes OZ*OY*OX floats.
#include "core/image/preprocess.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Loads one raw volume, hands it to the interpolator named on the command line and dumps the
// result without a header; the exit code is 0 on success, 1 when a file fails and 2 for a wrong
// argument count or interpolator name.
int main(int argc, char** argv) {
    if (argc != 10 && argc != 11) {
        std::fprintf(stderr, "usage: %s trilinear|cubic IN NZ NY NX OZ OY OX OUT [THREADS]\n",
                     argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    korv::Volume v;
    v.nz = std::atoll(argv[3]);
    v.ny = std::atoll(argv[4]);
    v.nx = std::atoll(argv[5]);
    const int64_t oz = std::atoll(argv[6]), oy = std::atoll(argv[7]), ox = std::atoll(argv[8]);
    // Set before resampling, since it affects only parallel regions opened later; without the
    // argument OpenMP's default stands.
    if (argc == 11) omp_set_num_threads(std::atoi(argv[10]));
    // Sized first because fread fills the buffer in place: extents 2 3 4 give 24 floats, so 96
    // bytes are read.
    v.data.resize(static_cast<size_t>(v.nz * v.ny * v.nx));
    std::FILE* in = std::fopen(argv[2], "rb");
    if (!in || std::fread(v.data.data(), sizeof(float), v.data.size(), in) != v.data.size()) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    std::fclose(in);
    korv::Volume r;
    if (kind == "trilinear") {
        r = korv::resample_trilinear(v, oz, oy, ox);
    } else if (kind == "cubic") {
        r = korv::resample_cubic(v, oz, oy, ox);
    } else {
        std::fprintf(stderr, "unknown interpolator %s\n", kind.c_str());
        return 2;
    }
    std::FILE* out = std::fopen(argv[9], "wb");
    // The close is checked too, because buffered data may reach the disk only then and a full disk
    // would otherwise pass as success.
    if (!out || std::fwrite(r.data.data(), sizeof(float), r.data.size(), out) != r.data.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[9]);
        return 1;
    }
    return 0;
}
