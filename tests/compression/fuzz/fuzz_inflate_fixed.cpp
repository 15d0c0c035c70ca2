// libFuzzer target: decoding into a small fixed output region (no growth),
// from an arbitrary start bit, with a stop position and an output limit,
// resuming after every pause; by the built-in decoder and by the system zlib.
//
// Bytes 0-1: region size (0..4095); byte 2: bits 0-2 start bit, bit 3 system
// zlib, bits 4-7 stop position in bytes / 16; byte 3: limit (0 = none). The
// rest is the raw DEFLATE data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compression/deflux.hpp"

namespace z = vadrel::zlib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 4) return 0;
    const size_t cap = (input[0] | (input[1] << 8)) & 4095;
    const uint64_t start = input[2] & 7;
    const bool system = (input[2] & 8) != 0;
    const uint64_t stop_bytes = uint64_t(input[2] >> 4) * 16;
    const uint64_t limit = input[3] ? uint64_t(input[3]) * 8 : z::kNoLimit;
    const uint8_t* data = input + 4;
    const size_t len = size - 4;

    // Exactly `cap` bytes on the heap, so any write past the region is seen.
    std::vector<uint8_t> region(cap);
    z::Out o;
    o.data = region.data();
    o.capacity = cap;
    o.limit = limit;
    uint64_t stop = stop_bytes ? stop_bytes * 8 : z::kNoStop;
    z::detail::Inflater inf;
    if (system) {
        z::detail::libz_load();
    } else {
        inf.setup(data, len, start, o);
    }
    uint64_t at = start;
    for (int round = 0; round < 64; ++round) {
        // The system decoder resumes as a new segment with the output so far
        // as its dictionary; the built-in one keeps its bit reader.
        z::detail::RunResult r = system ? z::detail::libz_segment(data, len, at, stop, o) : inf.run(stop);
        if (r.status == z::detail::done && r.end_bit > 8 * len) std::abort();
        if (r.status != z::detail::paused) break;
        if (round > 0 && r.end_bit <= at) break;
        at = r.end_bit;
        stop = z::kNoStop;
        o.limit = z::kNoLimit;
    }
    if (o.size > cap) std::abort();
    return 0;
}
