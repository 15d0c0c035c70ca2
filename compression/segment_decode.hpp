// What every parallel decode path shares: one step of decoding with either
// coder under the start-bit/stop-bit contract, and the running checksum of
// a stream's decoded bytes assembled from pieces decoded on different
// threads.
#pragma once

#include <cstdint>

#include "compression/checksum.hpp"
#include "compression/inflate_core.hpp"
#include "compression/libz.hpp"

namespace deflux {
namespace zlib {
namespace detail {

// The checksum of a stream's decoded bytes, built up by whoever decodes
// them: bytes that follow on the same thread continue the running value,
// a segment decoded elsewhere is joined by its own value and length.
struct RunningSum {
    bool crc = true;      // CRC-32 (gzip) or Adler-32 (zlib)
    uint32_t value = 0;   // finished checksum of the bytes so far

    explicit RunningSum(bool is_crc) : crc(is_crc), value(is_crc ? 0u : 1u) {}
    void add(const uint8_t* p, uint64_t n) {
        value = crc ? ~crc_update(~value, p, n) : adler32_update(value, p, n);
    }
    void join(uint32_t v, uint64_t n) { value = crc ? crc32_combine(value, v, n) : adler32_combine(value, v, n); }
};

inline RunResult decode_segment(const uint8_t* data, uint64_t len, uint64_t start, uint64_t stop, Out& out,
                                Coder coder) {
    if (coder == system) return libz_segment(data, len, start, stop, out);
    Inflater inf(data, len, start, out);
    return inf.run(stop);
}

}  // namespace detail
}  // namespace zlib
}  // namespace deflux
