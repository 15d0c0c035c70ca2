// Chunk index of a gzip member written by the parallel compressor.
//
// The member's chunks are independent and all but the last decode to the
// same number of bytes, so where each one starts in the compressed body is
// enough for a decoder to put every chunk straight into its place in the
// output, in parallel, without decoding anything twice or copying it. The
// index travels in the gzip header's extra field (FEXTRA) as one subfield,
// which every gzip reader skips:
//
//   'V' 'X'  LEN (2 bytes LE)  chunk size (4 bytes LE)  then, per chunk, its
//   compressed length in bytes (4 bytes LE), its closing 00 00 FF FF included
//
// The body is the chunks in order followed by the two-byte empty final block
// (03 00). Nothing in the index is trusted: a decoder checks every chunk
// against it and falls back to the general decode on any disagreement.
#pragma once

#include <cstdint>
#include <vector>

#include "compression/buffer.hpp"
#include "compression/checksum.hpp"

namespace deflux {
namespace zlib {

struct ChunkIndex {
    uint64_t chunk_size = 0;          // decoded bytes of every chunk but the last
    std::vector<uint64_t> starts;     // byte offset of each chunk in the body, then the body's chunk end
};

namespace detail {

constexpr uint8_t kIndexId0 = 'V';
constexpr uint8_t kIndexId1 = 'X';
// The extra field holds at most 65535 bytes: the subfield's 4-byte header,
// the chunk size and 4 bytes per chunk.
constexpr uint64_t kIndexMostChunks = (65535 - 4 - 4) / 4;

inline void put32le(uint8_t* p, uint64_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace detail

// Appends a gzip header (no name, no time, unknown OS). With two or more
// chunks whose lengths all fit the field, the header carries their index;
// otherwise it is the plain 10-byte header.
inline void gzip_head(Buffer& out, uint64_t chunk_size, const std::vector<uint64_t>& compressed_lengths,
                      bool with_index) {
    using namespace detail;
    const uint64_t n = compressed_lengths.size();
    bool index = with_index && n >= 2 && n <= kIndexMostChunks && chunk_size <= 0xFFFFFFFFu;
    for (uint64_t len : compressed_lengths) index = index && len <= 0xFFFFFFFFu;
    uint8_t head[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
    if (!index) {
        out.append(head, 10);
        return;
    }
    head[3] = 0x04;  // FEXTRA
    const uint64_t sub = 4 + 4 * n;
    std::vector<uint8_t> extra(static_cast<size_t>(2 + 4 + sub));
    extra[0] = static_cast<uint8_t>((4 + sub) & 0xFF);
    extra[1] = static_cast<uint8_t>((4 + sub) >> 8);
    extra[2] = kIndexId0;
    extra[3] = kIndexId1;
    extra[4] = static_cast<uint8_t>(sub & 0xFF);
    extra[5] = static_cast<uint8_t>(sub >> 8);
    put32le(extra.data() + 6, chunk_size);
    for (uint64_t i = 0; i < n; ++i) put32le(extra.data() + 10 + 4 * i, compressed_lengths[static_cast<size_t>(i)]);
    out.append(head, 10);
    out.append(extra.data(), extra.size());
}

// Reads the index from a gzip extra field (the XLEN bytes after the XLEN
// field). False when the field holds no well-formed index of two or more
// chunks.
inline bool parse_chunk_index(const uint8_t* extra, uint64_t xlen, ChunkIndex& index) {
    using namespace detail;
    uint64_t q = 0;
    while (q + 4 <= xlen) {
        const uint64_t sub = uint64_t(extra[q + 2]) | (uint64_t(extra[q + 3]) << 8);
        if (q + 4 + sub > xlen) return false;
        if (extra[q] == kIndexId0 && extra[q + 1] == kIndexId1) {
            if (sub < 12 || sub % 4 != 0) return false;
            const uint8_t* p = extra + q + 4;
            index.chunk_size = load32le(p);
            if (index.chunk_size == 0) return false;
            const uint64_t n = (sub - 4) / 4;
            index.starts.assign(static_cast<size_t>(n + 1), 0);
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t len = load32le(p + 4 + 4 * i);
                if (len < 4) return false;  // every chunk ends with its 4-byte marker
                index.starts[static_cast<size_t>(i + 1)] = index.starts[static_cast<size_t>(i)] + len;
            }
            return true;
        }
        q += 4 + sub;
    }
    return false;
}

}  // namespace zlib
}  // namespace deflux
