// libFuzzer target: decoding into a small fixed output region (no growth),
// from an arbitrary start bit, with a stop position and an output limit,
// resuming after every pause; by the built-in decoder (its portable and its
// CPU-specific fast loop, which must agree) and by the system zlib.
//
// Bytes 0-1: region size (0..4095); byte 2: bits 0-2 start bit, bit 3 system
// zlib, bits 4-7 stop position in bytes / 16; byte 3: limit (0 = none). The
// rest is the raw DEFLATE data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compression/deflux.hpp"

namespace z = deflux::zlib;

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
    // The built-in decoder runs once with each fast loop this CPU has (the
    // portable one and the one for its instruction level); both must give
    // the same statuses, end bits and bytes.
    struct Trace {
        std::vector<uint8_t> region;
        std::vector<uint64_t> steps;
        uint64_t size = 0;
    };
    auto decode = [&](int level, Trace& t) {
        t.region.assign(cap, 0);
        z::Out o;
        o.data = t.region.data();
        o.capacity = cap;
        o.limit = limit;
        uint64_t stop = stop_bytes ? stop_bytes * 8 : z::kNoStop;
        z::detail::Inflater inf;
        if (system) {
            z::detail::libz_load();
        } else {
            inf.setup(data, len, start, o);
            inf.level = level;
        }
        uint64_t at = start;
        for (int round = 0; round < 64; ++round) {
            // The system decoder resumes as a new segment with the output so
            // far as its dictionary; the built-in one keeps its bit reader.
            z::detail::RunResult r = system ? z::detail::libz_segment(data, len, at, stop, o) : inf.run(stop);
            t.steps.push_back(static_cast<uint64_t>(r.status));
            t.steps.push_back(r.end_bit);
            if (r.status == z::detail::done && r.end_bit > 8 * len) std::abort();
            if (r.status != z::detail::paused) break;
            if (round > 0 && r.end_bit <= at) break;
            at = r.end_bit;
            stop = z::kNoStop;
            o.limit = z::kNoLimit;
        }
        if (o.size > cap) std::abort();
        t.size = o.size;
    };
    Trace fast;
    decode(z::detail::simd_level(), fast);
    if (!system && z::detail::simd_level() != z::detail::kPortable) {
        Trace portable;
        decode(z::detail::kPortable, portable);
        if (portable.steps != fast.steps || portable.size != fast.size ||
            (fast.size && std::memcmp(portable.region.data(), fast.region.data(), static_cast<size_t>(fast.size)) != 0))
            std::abort();
    }
    return 0;
}
