// libFuzzer target: load_nifti_ras on arbitrary file content. An input
// starting with 'Z' is gzip-compressed first (the rest of it), so that
// mutations of plain headers are also explored behind the gzip framing;
// any other input is the file as it stands (a 1F 8B start is decoded as gzip
// by the reader itself). Only std::runtime_error may escape the reader, and
// nothing may read out of bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "compression/deflux.hpp"
#include "core/nifti_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/korv_fuzz_nifti_" + std::to_string(getpid()) + ".nii";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size > 0 && data[0] == 'Z') {
        const auto packed = deflux::detail::deflate(data + 1, size - 1, vadrel::zlib::gzip, 1);
        std::fwrite(packed.data(), 1, packed.size(), f);
    } else {
        std::fwrite(data, 1, size, f);
    }
    std::fclose(f);
    try {
        const korv::NiftiImage img = korv::load_nifti_ras(path);
        if (img.vol.data.size() != static_cast<size_t>(img.vol.nz * img.vol.ny * img.vol.nx))
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
