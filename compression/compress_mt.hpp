// Parallel compressor: cuts the input into fixed chunks, compresses each on
// its own (no history from the chunk before) with the built-in encoder or the
// system zlib, ends each chunk with a byte-aligned empty stored block
// (00 00 FF FF) and concatenates them into one zlib, gzip or raw stream. The
// trailer checksum is combined from per-chunk checksums. The markers let the
// parallel inflater split the stream again; with Options::chunk_index a gzip
// header also says where each chunk starts (chunk_index.hpp), so that a
// decoder can put every chunk straight into its place.
//
// Example: 10 MiB at chunk 4 MiB -> chunks of 4, 4 and 2 MiB; the stream is
// header, chunk0 .. 00 00 FF FF, chunk1 .. 00 00 FF FF, chunk2 .. 00 00 FF FF,
// 03 00 (empty final fixed block), trailer.
//
// Ownership: the compressed stream is appended to the caller's Buffer, which
// is untouched when the call fails.
// Failure: false when any chunk failed (zlib error, callback threw,
// allocation failed in a worker); std::bad_alloc from the final assembly.
// Thread safety: workers share only the chunk counter, the ok flag and
// per-chunk slots; the callback may run on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "compression/buffer.hpp"
#include "compression/checksum.hpp"
#include "compression/chunk_index.hpp"
#include "compression/deflate_encoder.hpp"
#include "compression/libz.hpp"
#include "compression/parallel_for.hpp"

namespace deflux {
namespace zlib {

using Producer = std::function<void(uint64_t offset, uint64_t length, uint8_t* destination)>;

namespace detail {
constexpr uint8_t kFlevel[10] = {0, 0, 1, 1, 1, 1, 2, 3, 3, 3};
}

// Appends the 2-byte zlib header for `level` (78 01, 78 5E, 78 9C or 78 DA).
inline void zlib_head(Buffer& out, int level) {
    if (level < 0) level = 0;
    if (level > 9) level = 9;
    uint32_t fl = detail::kFlevel[level];
    uint32_t flg = (fl << 6) | (31 - ((0x7800u | (fl << 6)) % 31));
    uint8_t h[2] = {0x78, static_cast<uint8_t>(flg)};
    out.append(h, 2);
}

namespace detail {

// One chunk through the system zlib stream `s` (already reset).
inline bool libz_chunk(const LibzApi& api, ZStream& s, const uint8_t* src, uint64_t size, Buffer& dst) {
    const uint64_t kPiece = uint64_t(1) << 30;
    dst.reserve(dst.size + api.deflateBound(&s, static_cast<unsigned long>(size)) + 64);
    auto call = [&](int flush) -> int {
        if (dst.capacity - dst.size < 4096) dst.reserve(2 * dst.capacity + 65536);
        uint64_t room = dst.capacity - dst.size;
        if (room > kPiece) room = kPiece;
        s.next_out = dst.data + dst.size;
        s.avail_out = static_cast<unsigned>(room);
        int r = api.deflate(&s, flush);
        dst.size += room - s.avail_out;
        return r;
    };
    uint64_t off = 0;
    while (off < size) {
        uint64_t n = size - off < kPiece ? size - off : kPiece;
        s.next_in = src + off;
        s.avail_in = static_cast<unsigned>(n);
        while (s.avail_in > 0) {
            int r = call(kZNoFlush);
            if (r != kZOk && r != kZBufError) return false;
        }
        off += n;
    }
    for (;;) {
        int r = call(kZFullFlush);
        if (r != kZOk && r != kZBufError) return false;
        if (s.avail_out > 0) return true;
    }
}

}  // namespace detail

// Compresses len bytes from `data` (or, when data is null, from what
// `produce` writes per chunk) and appends one stream to `out`.
inline bool compress_mt(const uint8_t* data, const Producer* produce, uint64_t len, Buffer& out,
                        const Options& options, Format format) {
    using namespace detail;
    const int level = options.level < 0 ? 0 : options.level > 9 ? 9 : options.level;
    uint64_t chunk = options.chunk_size == 0 ? 4194304 : options.chunk_size;
    if (chunk > 1073741824) chunk = 1073741824;
    const uint64_t n = len == 0 ? 1 : (len + chunk - 1) / chunk;
    Coder coder = builtin;
    if (level > 0 && options.coder != builtin) coder = resolve_coder(automatic);
    const bool gz = format != zlib && format != raw;

    std::vector<Buffer> parts(static_cast<size_t>(n));
    std::vector<uint32_t> sums(static_cast<size_t>(n), 0);
    std::atomic<uint64_t> counter{0};
    std::atomic<bool> ok{true};

    auto worker = [&]() {
        const LibzApi& api = libz();
        ZStream strm;
        std::memset(&strm, 0, sizeof strm);
        bool live = false;
        Buffer scratch;
        try {
            std::unique_ptr<Deflater> enc;
            if (coder == system) {
                live = api.deflateInit2_(&strm, level, 8, -15, 8, 0, api.version.c_str(),
                                         static_cast<int>(sizeof(ZStream))) == kZOk;
            } else {
                enc.reset(new Deflater(level));
            }
            for (;;) {
                uint64_t i = counter.fetch_add(1);
                if (i >= n) break;
                uint64_t off = i * chunk;
                uint64_t size = len - off < chunk ? len - off : chunk;
                const uint8_t* src = data ? data + off : nullptr;
                if (!data) {
                    if (scratch.capacity < size) scratch.reserve(size);
                    if (size > 0) {
                        if (!produce) throw std::bad_function_call();
                        (*produce)(off, size, scratch.data);
                    }
                    src = scratch.data;
                }
                sums[static_cast<size_t>(i)] = gz ? ~crc_update(0xFFFFFFFFu, src, size) : adler32_update(1, src, size);
                Buffer& dst = parts[static_cast<size_t>(i)];
                if (coder == system) {
                    if (!live || api.deflateReset(&strm) != kZOk || !libz_chunk(api, strm, src, size, dst)) {
                        ok.store(false);
                    }
                    continue;
                }
                // Stored chunks take all of their size. Compressed ones
                // start with a quarter, grown geometrically by the blocks
                // that need more: reserving the worst case made each chunk's
                // buffer a run of huge pages, every one of them zeroed by the
                // kernel on first touch though a chunk of a brain map fills
                // a tenth of it.
                dst.reserve(dst.size + (level > 0 ? size / 4 + 4096 : size / 8 + size + 64));
                BitWriter w(dst);
                if (level > 0) {
                    enc->reset(src, size);
                    if (enc->use_lazy)
                        enc->lazy(w);
                    else
                        enc->greedy(w);
                    if (enc->count > 0) enc->block(w, false);
                } else if (size > 0) {
                    enc->stored(src, size, w, false);
                }
                w.put(0, 3);
                w.align();
                static const uint8_t kMarker[4] = {0x00, 0x00, 0xFF, 0xFF};
                dst.append(kMarker, 4);
            }
        } catch (...) {
            ok.store(false);
        }
        if (live) api.deflateEnd(&strm);
    };

    int threads = options.threads < 1 ? hardware_threads() : options.threads;
    uint64_t T = n < static_cast<uint64_t>(threads) ? n : static_cast<uint64_t>(threads);
    std::vector<std::thread> pool;
    if (T > 1) {
        pool.reserve(static_cast<size_t>(T - 1));
        try {
            for (uint64_t k = 0; k + 1 < T; ++k) pool.emplace_back(worker);
        } catch (...) {
        }
    }
    worker();
    for (auto& th : pool) th.join();
    if (!ok.load()) return false;

    uint64_t total = 0;
    for (const Buffer& b : parts) total += b.size;
    out.reserve(out.size + 32 + 4 * n + total);
    if (format == zlib) {
        zlib_head(out, level);
    } else if (gz) {
        std::vector<uint64_t> lengths;
        if (options.chunk_index)
            for (const Buffer& b : parts) lengths.push_back(b.size);
        gzip_head(out, chunk, lengths, options.chunk_index);
    }
    for (const Buffer& b : parts) out.append(b.data, b.size);
    static const uint8_t kFinal[2] = {0x03, 0x00};
    out.append(kFinal, 2);
    uint32_t acc = sums[0];
    for (uint64_t i = 1; i < n; ++i) {
        uint64_t L = len - i * chunk < chunk ? len - i * chunk : chunk;
        acc = gz ? crc32_combine(acc, sums[static_cast<size_t>(i)], L) : adler32_combine(acc, sums[static_cast<size_t>(i)], L);
    }
    if (format == zlib) {
        uint8_t t[4] = {static_cast<uint8_t>(acc >> 24), static_cast<uint8_t>(acc >> 16), static_cast<uint8_t>(acc >> 8),
                        static_cast<uint8_t>(acc)};
        out.append(t, 4);
    } else if (gz) {
        uint32_t isize = static_cast<uint32_t>(len);
        uint8_t t[8] = {static_cast<uint8_t>(acc),        static_cast<uint8_t>(acc >> 8),
                        static_cast<uint8_t>(acc >> 16),  static_cast<uint8_t>(acc >> 24),
                        static_cast<uint8_t>(isize),      static_cast<uint8_t>(isize >> 8),
                        static_cast<uint8_t>(isize >> 16), static_cast<uint8_t>(isize >> 24)};
        out.append(t, 8);
    }
    return true;
}

}  // namespace zlib
}  // namespace deflux
