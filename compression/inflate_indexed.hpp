// Parallel decode of a gzip member whose header indexes its chunks
// (chunk_index.hpp): every chunk's place in the output is known before it is
// decoded, so the workers decode runs of chunks straight into the caller's
// output, each with its own checksum, and nothing is copied afterwards.
//
// The index is a claim, not a promise: each run must end exactly where the
// index says the next chunk starts, on a block boundary, with exactly the
// bytes the index implies, and the last run must end the stream where the
// trailer sits. Any disagreement, and any decode error, returns false with
// nothing guaranteed about the bytes written into the output's room; the
// caller then decodes the member the general way.
//
// Thread safety: the runs write disjoint ranges of the output.
#pragma once

#include <cstdint>
#include <vector>

#include "compression/chunk_index.hpp"
#include "compression/inflate_core.hpp"
#include "compression/parallel_for.hpp"
#include "compression/segment_decode.hpp"

namespace deflux {
namespace zlib {
namespace detail {

// The member's decoded length implied by the index and the trailer's length
// field (the length modulo 2^32): the last chunk holds between 1 and
// chunk_size bytes, which makes the full length unique. 0 when no last chunk
// size fits.
inline uint64_t indexed_length(const ChunkIndex& index, uint32_t isize) {
    const uint64_t full = (index.starts.size() - 2) * index.chunk_size;
    const uint64_t last = static_cast<uint32_t>(isize - static_cast<uint32_t>(full));
    if (last == 0 || last > index.chunk_size) return 0;
    return full + last;
}

// Decodes the body (the DEFLATE data after the gzip header, `len` bytes up
// to the end of the input) of a member with `index`, appending `total`
// bytes to `out`. On success `end_bit` is where the final block ended and
// `sum` holds the CRC-32 of the appended bytes.
inline bool inflate_indexed(const uint8_t* body, uint64_t len, const ChunkIndex& index, uint64_t total, Out& out,
                            int threads, Coder coder, uint64_t& end_bit, RunningSum& sum) {
    const uint64_t chunks = index.starts.size() - 1;
    const uint64_t body_end = index.starts.back();
    // The chunks are followed by the two-byte empty final block.
    if (chunks < 2 || body_end + 2 > len || out.limit != kNoLimit) return false;
    // No stream expands more than 1032 times; a larger claim is not worth
    // reserving for.
    if (total / 1032 > len) return false;
    // A fixed region without room for it refuses to grow.
    if (!out_grow(out, out.size + total)) return false;

    // Runs of whole chunks, about eight per thread so that a slow run does
    // not leave the other threads idle at the end. Run r covers chunks
    // [first_chunk(r), first_chunk(r + 1)).
    const uint64_t most_runs = 8 * static_cast<uint64_t>(threads);
    const uint64_t per_run = (chunks + most_runs - 1) / most_runs;
    const uint64_t runs = (chunks + per_run - 1) / per_run;
    auto first_chunk = [&](uint64_t r) { return r * per_run < chunks ? r * per_run : chunks; };
    auto first_byte = [&](uint64_t r) { return r < runs ? first_chunk(r) * index.chunk_size : total; };
    std::vector<uint32_t> sums(static_cast<size_t>(runs), 0);
    uint64_t last_end_bit = 0;
    uint8_t* const base = out.data + out.size;

    const bool ok = parallel_for(runs, threads, [&](uint64_t r) {
        const uint64_t from = first_byte(r), to = first_byte(r + 1);
        if (from >= to) return false;
        Out region;
        region.data = base + from;
        region.capacity = to - from;
        const bool last = r + 1 == runs;
        const uint64_t stop = last ? kNoStop : index.starts[static_cast<size_t>(first_chunk(r + 1))] * 8;
        const RunResult res = decode_segment(body, len, index.starts[static_cast<size_t>(first_chunk(r))] * 8, stop,
                                             region, coder);
        if (region.size != to - from) return false;
        if (last ? res.status != done || (res.end_bit + 7) / 8 != body_end + 2
                 : res.status != paused || res.end_bit != stop)
            return false;
        RunningSum own(true);
        own.add(region.data, region.size);
        sums[static_cast<size_t>(r)] = own.value;
        if (last) last_end_bit = res.end_bit;
        return true;
    });
    if (!ok) return false;
    for (uint64_t r = 0; r < runs; ++r) sum.join(sums[static_cast<size_t>(r)], first_byte(r + 1) - first_byte(r));
    out.size += total;
    end_bit = last_end_bit;
    return true;
}

}  // namespace detail
}  // namespace zlib
}  // namespace deflux
