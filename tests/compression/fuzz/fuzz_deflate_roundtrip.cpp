// libFuzzer target: the built-in encoder round trip. Arbitrary bytes are
// compressed at any level, chunk size, thread count and framing, and the
// stream must decode to exactly those bytes with the built-in decoder (one
// and two threads) and with the system zlib; the compressed bytes must not
// depend on the thread count. The checksum kernels of every vector level
// the CPU has must agree with the portable ones on the same bytes.
//
// Byte 0: level (value mod 10); byte 1: bits 0-1 framing (3: gzip with a
// chunk index in the header),
// bits 2-3 thread count - 1, bits 4-7 chunk size (1 << (4 + k) bytes, k = 15:
// one chunk of 4 MiB). The rest is the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compression/deflux.hpp"

namespace z = deflux::zlib;

namespace {

bool compress(const uint8_t* data, size_t len, int level, uint64_t chunk, int threads, z::Format f, bool indexed,
              z::Buffer& b) {
    z::Options o;
    o.chunk_index = indexed;
    o.level = level;
    o.chunk_size = chunk;
    o.threads = threads;
    o.coder = z::builtin;
    return z::compress_mt(data, nullptr, len, b, o, f);
}

void expect_decodes_to(const z::Buffer& c, z::Format f, int threads, z::Coder coder, const uint8_t* data,
                       size_t len) {
    z::Buffer out;
    z::Out o;
    o.buffer = &out;
    uint64_t consumed = 0;
    const bool ok = z::inflate_framed(c.data, c.size, o, f, threads, coder, false, &consumed, nullptr);
    z::detail::out_sync(o);
    if (!ok || consumed != c.size || out.size != len) std::abort();
    if (len && std::memcmp(out.data, data, len) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const int level = input[0] % 10;
    const z::Format f = static_cast<z::Format>((input[1] & 3) == 3 ? 1 : input[1] & 3);
    const bool indexed = (input[1] & 3) == 3;
    const int threads = 1 + ((input[1] >> 2) & 3);
    const unsigned k = input[1] >> 4;
    const uint64_t chunk = k == 15 ? 0 : uint64_t(1) << (4 + k);
    const uint8_t* data = input + 2;
    const size_t len = size - 2;

    for (int l = z::detail::kSsse3Pclmul; l <= z::detail::cpu_simd_level(); ++l) {
        if (z::detail::crc_update_at(l, 0xFFFFFFFFu, data, len) != z::detail::crc_update_portable(0xFFFFFFFFu, data, len))
            std::abort();
        if (z::detail::adler32_at(l, 1, data, len) != z::detail::adler32_portable(1, data, len)) std::abort();
    }

    z::Buffer one, many;
    if (!compress(data, len, level, chunk, 1, f, indexed, one)) std::abort();
    if (!compress(data, len, level, chunk, threads, f, indexed, many)) std::abort();
    if (one.size != many.size || std::memcmp(one.data, many.data, one.size) != 0) std::abort();

    expect_decodes_to(one, f, 1, z::builtin, data, len);
    expect_decodes_to(one, f, 2, z::builtin, data, len);
    z::detail::libz_load();
    if (z::detail::libz().ok) expect_decodes_to(one, f, 1, z::system, data, len);
    return 0;
}
