// Helpers shared by the NIfTI tests: scratch directories, whole-file bytes,
// and hand-built headers for cases no ordinary writer produces.
#pragma once

#include "tests/common/temp_dir.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace korv_test {

namespace fs = std::filesystem;
// A fresh directory under $TMPDIR (or /tmp), removed with its content.

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

template <class T>
void put(std::vector<uint8_t>& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <class T>
T get(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Header offsets used by the tests.
enum : size_t {
    kSizeofHdr = 0, kDim = 40, kDatatype = 70, kBitpix = 72, kPixdim = 76, kVoxOffset = 108,
    kSclSlope = 112, kSclInter = 116, kQformCode = 252, kSformCode = 254, kQuatern = 256,
    kQoffset = 268, kSrow = 280, kMagic = 344,
};

// A valid single-file image: sform code 1 with `affine` (rows 0..2, 12
// floats), int16 voxels 0, 1, 2, ... in file order, data at byte 352.
inline std::vector<uint8_t> make_int16_file(int16_t ni, int16_t nj, int16_t nk,
                                            const float (&affine)[12]) {
    const size_t count = size_t(ni) * nj * nk;
    std::vector<uint8_t> b(352 + 2 * count, 0);
    put<int32_t>(b, kSizeofHdr, 348);
    const int16_t dims[8] = {3, ni, nj, nk, 1, 1, 1, 1};
    for (int d = 0; d < 8; ++d) put<int16_t>(b, kDim + 2 * d, dims[d]);
    put<int16_t>(b, kDatatype, 4);
    put<int16_t>(b, kBitpix, 16);
    for (int a = 0; a < 3; ++a)
        put<float>(b, kPixdim + 4 * (a + 1),
                   std::sqrt(affine[a] * affine[a] + affine[4 + a] * affine[4 + a] +
                             affine[8 + a] * affine[8 + a]));
    put<float>(b, kVoxOffset, 352.0f);
    put<int16_t>(b, kSformCode, 1);
    for (int i = 0; i < 12; ++i) put<float>(b, kSrow + 4 * i, affine[i]);
    std::memcpy(b.data() + kMagic, "n+1", 4);
    for (size_t v = 0; v < count; ++v) put<int16_t>(b, 352 + 2 * v, static_cast<int16_t>(v));
    return b;
}

// Labels and probabilities the writer tests store, as functions of the
// input value (check_written.py computes the same).
inline uint8_t label_of(float v) {
    const int64_t f = static_cast<int64_t>(std::floor(v));
    return static_cast<uint8_t>(((f % 251) + 251) % 251);
}

}  // namespace korv_test
