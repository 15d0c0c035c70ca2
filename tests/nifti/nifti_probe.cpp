// Reads one NIfTI file and prints the outcome on one line: "ok SUM" with the
// sum of the canonical voxel values, or the reader's message. A process of
// its own, so that its peak resident size measures the reader alone.
// Usage: nifti_probe FILE [ADDRESS_SPACE_MIB]; the limit, when given and not
// 0, makes allocations beyond it fail as they would on a smaller machine.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/nifti/nifti_io.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    if (argc == 3 && std::atol(argv[2]) > 0) {
        const rlim_t bytes = static_cast<rlim_t>(std::atol(argv[2])) << 20;
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    }
    try {
        const korv::NiftiImage img = korv::load_nifti_ras(argv[1]);
        double sum = 0.0;
        for (float v : img.vol.data) sum += v;
        std::printf("ok %.17g\n", sum);
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
    }
    return 0;
}
