// libFuzzer target: the NIfTI reader on arbitrary file content, in every
// form it takes. The first byte chooses how the rest becomes files:
//   'Z'  the rest gzip-compressed, so that mutations of plain headers are
//        also explored behind the gzip framing;
//   'P'  a .hdr/.img pair: two bytes give the header's length k, the next
//        k bytes are the .hdr and the rest the .img; the pair is handed
//        over by the .hdr name for even k, by the .img name for odd k;
//   'V'  the next byte is the volume to read (a 4-D file's), the rest the file;
// anything else is the file as it stands (a 1F 8B start is decoded as gzip
// by the reader itself). Both the canonical reader and the file-order
// reader run. Only std::runtime_error may escape, and nothing may read out
// of bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "compression/deflux.hpp"
#include "core/nifti/nifti_io.h"

namespace {

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// The files one input becomes, removed when the fuzzer exits so that runs
// leave nothing in /tmp.
struct ScratchFiles {
    const std::string base = "/tmp/korv_fuzz_nifti_" + std::to_string(getpid());
    const std::string single = base + ".nii", hdr = base + ".hdr", img = base + ".img";
    ~ScratchFiles() {
        for (const std::string* p : {&single, &hdr, &img}) std::remove(p->c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ScratchFiles scratch;
    const std::string& single = scratch.single;
    const std::string& hdr = scratch.hdr;
    const std::string& img = scratch.img;
    std::remove(hdr.c_str());
    std::remove(img.c_str());
    std::string path = single;
    int64_t volume = 0;
    if (size > 0 && data[0] == 'Z') {
        const auto packed = deflux::zlib::deflate(data + 1, size - 1, {deflux::zlib::gzip, 1});
        write_file(single, packed.data(), packed.size());
    } else if (size >= 3 && data[0] == 'P') {
        const size_t k = std::min<size_t>(data[1] | (size_t(data[2]) << 8), size - 3);
        write_file(hdr, data + 3, k);
        write_file(img, data + 3 + k, size - 3 - k);
        path = k % 2 == 0 ? hdr : img;
    } else if (size >= 2 && data[0] == 'V') {
        volume = data[1];
        write_file(single, data + 2, size - 2);
    } else {
        write_file(single, data, size);
    }
    try {
        const korv::NiftiImage image = korv::load_nifti_ras(path, volume);
        if (image.vol.data.size() != static_cast<size_t>(image.vol.nz * image.vol.ny * image.vol.nx))
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    try {
        const korv::NiftiFile file = korv::read_nifti_volume(path, volume);
        if (file.dims.size() < 3 || file.voxels.empty()) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
