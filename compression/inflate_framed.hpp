// Stream-level inflate: inflate_body (one DEFLATE stream, in parallel when
// it carries byte-aligned empty stored blocks 00 00 FF FF between
// independently compressed chunks) and inflate_framed (zlib, gzip with any
// number of members, raw).
//
// Parallel decoding is speculative: each stretch between two markers is
// decoded on its own thread without history; a stretch is accepted only when
// the decode before it really ended at its start on a block boundary and it
// decoded without error. Anything else is decoded again sequentially with the
// real history, so the output always equals a sequential decode. A gzip
// member whose header indexes its chunks is first decoded in place by
// inflate_indexed, which needs no speculation, and the general way only when
// the index does not hold.
//
// Ownership: bytes are appended to the caller's Out (earlier bytes are
// history). Segment buffers live for one call.
// Failure: false only (no messages); on false the Out holds the bytes decoded
// so far, some possibly not yet moved into place. std::bad_alloc escapes from
// growth on the calling thread only.
// Thread safety: calls on different inputs and outputs may run concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "compression/buffer.hpp"
#include "compression/checksum.hpp"
#include "compression/chunk_index.hpp"
#include "compression/inflate_core.hpp"
#include "compression/inflate_indexed.hpp"
#include "compression/libz.hpp"
#include "compression/parallel_for.hpp"
#include "compression/segment_decode.hpp"

namespace deflux {
namespace zlib {
namespace detail {

// A deferred move of a speculatively decoded segment into the output; the
// target is an offset because the output may move before the copy runs.
struct Copy {
    const uint8_t* src;
    uint64_t len;
    uint64_t dst;
};

struct SegmentResult {
    int32_t status = failed;
    uint64_t end_bit = 0;
    uint32_t sum = 0;  // finished checksum of the segment's bytes, when asked for
};

// Candidate split points: in each of R - 1 regions the first byte after a
// 00 00 FF FF pattern, kept when it is inside the input and after the last
// one kept.
inline std::vector<uint64_t> find_splits(const uint8_t* data, uint64_t len, uint64_t regions) {
    std::vector<uint64_t> p;
    for (uint64_t k = 1; k < regions; ++k) {
        uint64_t s = k * len / regions;
        if (s < 2) s = 2;
        uint64_t e = (k + 1) * len / regions;
        if (s + 1 >= e) continue;
        uint64_t q = s;
        while (q < e - 1) {
            const void* hit = std::memchr(data + q, 0xFF, static_cast<size_t>(e - 1 - q));
            if (!hit) break;
            q = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - data);
            if (data[q + 1] == 0xFF && data[q - 1] == 0x00 && data[q - 2] == 0x00) {
                uint64_t cand = q + 2;
                if (cand < len && (p.empty() || cand > p.back())) p.push_back(cand);
                break;
            }
            q += 1;
        }
    }
    return p;
}

// The body of inflate_body with its size thresholds as parameters (tests and
// fuzzers drive the parallel path with small inputs through it). With `sum`,
// the checksum of the appended bytes is computed too: on one thread after a
// sequential decode (split in chunks over the threads), or per segment by
// the worker that decoded it, while its bytes are still in cache.
inline bool inflate_body_with(const uint8_t* data, uint64_t len, Out& out, int threads, Coder coder,
                              uint64_t& end_bit, uint64_t min_parallel, uint64_t region_bytes,
                              RunningSum* sum = nullptr) {
    if (threads < 1) threads = hardware_threads();
    if (coder == system) {
        libz_load();
        if (!libz().ok) coder = builtin;
    }
    // Under an output limit the decode must pause exactly where a
    // sequential one would; speculative segments decoded without the limit
    // cannot promise that, so limited decodes stay sequential.
    std::vector<uint64_t> p;
    if (threads > 1 && len >= min_parallel && out.limit == kNoLimit) {
        uint64_t regions = len / region_bytes;
        uint64_t most = 8 * static_cast<uint64_t>(threads);
        if (regions > most) regions = most;
        p = find_splits(data, len, regions);
    }
    const uint64_t start = out.size;
    if (p.empty()) {
        RunResult r = decode_segment(data, len, 0, kNoStop, out, coder);
        out_sync(out);
        end_bit = r.end_bit;
        if (r.status != done) return false;
        if (sum) sum->join(checksum(sum->crc, out.data + start, out.size - start, threads), out.size - start);
        return true;
    }

    const uint64_t c = p.size();
    std::vector<Buffer> seg(static_cast<size_t>(c + 1));
    std::vector<SegmentResult> res(static_cast<size_t>(c + 1));

    // Output bytes per input byte: the room a caller reserved ahead (a warm
    // buffer, or a region sized from the gzip length field) says how large
    // the segments will be, so their buffers are sized once instead of
    // growing by copies; without such room, three times the input. The
    // cap is the densest DEFLATE expansion (258 bytes from about 2 bits).
    const uint64_t room = out.capacity - out.size;
    const uint64_t per_byte = room / len >= 3 ? (room / len < 1032 ? room / len + 1 : 1032) : 3;

    // Segments [lo, hi] are unclaimed. One worker decodes from the front
    // straight into `out`, claiming the next segment whenever it reaches the
    // current one's end: that is a sequential decode with the real history,
    // so its output needs no checking and no copy. The other workers take
    // segments from the back into their own buffers; the two ends meet
    // wherever the work balances.
    std::mutex claim;
    uint64_t lo = 1, hi = c;
    auto take_front = [&](uint64_t& k) {
        std::lock_guard<std::mutex> g(claim);
        if (lo > hi) return false;
        k = lo++;
        return true;
    };
    auto take_back = [&](uint64_t& k) {
        std::lock_guard<std::mutex> g(claim);
        if (lo > hi) return false;
        k = hi--;
        return true;
    };
    std::atomic<uint64_t> back_bytes{0};
    uint64_t workers = c + 1 < static_cast<uint64_t>(threads) ? c + 1 : static_cast<uint64_t>(threads);
    parallel_for(workers, threads, [&](uint64_t w) {
        if (w == 0) {
            RunningSum front(sum ? sum->crc : true);
            uint64_t from = out.size;
            RunResult r = decode_segment(data, len, 0, p[0] * 8, out, coder);
            uint64_t k;
            while (r.status == paused && take_front(k)) {
                if (sum) front.add(out.data + from, out.size - from);
                from = out.size;
                uint64_t stop = k < c ? p[static_cast<size_t>(k)] * 8 : kNoStop;
                if (r.end_bit < stop) r = decode_segment(data, len, r.end_bit, stop, out, coder);
            }
            if (sum) front.add(out.data + from, out.size - from);
            res[0].status = r.status;
            res[0].end_bit = r.end_bit;
            res[0].sum = front.value;
            return;
        }
        uint64_t k;
        while (take_back(k)) {
            try {
                Buffer& b = seg[static_cast<size_t>(k)];
                uint64_t from = p[static_cast<size_t>(k - 1)];
                uint64_t to = k < c ? p[static_cast<size_t>(k)] : len;
                // No segment outgrows the whole room when the room is right.
                uint64_t guess = per_byte * (to - from);
                if (room >= 3 * len && guess > room) guess = room;
                b.reserve(guess + guess / 16 + 65536);
                Out o;
                o.data = b.data;
                o.size = 0;
                o.capacity = b.capacity;
                o.buffer = &b;
                // Into a fixed region the segments together can never
                // hold more than the room left, so each is cut off (paused
                // at a block boundary, where the stitch resumes) once the
                // back segments reach it: a stream that expands beyond the
                // region cannot make the workers hold more than the region.
                const uint64_t used = back_bytes.load();
                o.limit = out.buffer ? kNoLimit : (room > used ? room - used : 0);
                RunResult r = decode_segment(data, len, from * 8, k < c ? to * 8 : kNoStop, o, coder);
                out_sync(o);
                back_bytes += o.size;
                if (sum && r.status != failed) {
                    RunningSum own(sum->crc);
                    own.add(b.data, b.size);
                    res[static_cast<size_t>(k)].sum = own.value;
                }
                res[static_cast<size_t>(k)].status = r.status;
                res[static_cast<size_t>(k)].end_bit = r.end_bit;
            } catch (...) {
                // Left as failed: the stitch decodes this segment again.
            }
        }
    });

    // Large moves are cut into pieces so that every thread shares them.
    constexpr uint64_t kCopyPiece = uint64_t(4) << 20;
    std::vector<Copy> copies;
    auto add_copy = [&](const uint8_t* src, uint64_t n, uint64_t dst) {
        for (uint64_t o = 0; o < n; o += kCopyPiece)
            copies.push_back({src + o, n - o < kCopyPiece ? n - o : kCopyPiece, dst + o});
    };
    auto run_copies = [&]() {
        uint8_t* base = out.data;
        parallel_for(copies.size(), threads, [&](uint64_t j) {
            const Copy& cp = copies[static_cast<size_t>(j)];
            if (cp.len) std::memcpy(base + cp.dst, cp.src, static_cast<size_t>(cp.len));
        });
        copies.clear();
    };

    int32_t status = res[0].status;
    uint64_t N = res[0].end_bit;
    uint64_t i = 1;
    if (sum) sum->join(res[0].sum, out.size - start);
    while (status == paused) {
        while (i <= c && p[static_cast<size_t>(i - 1)] * 8 < N) ++i;
        if (i <= c && p[static_cast<size_t>(i - 1)] * 8 == N) {
            const SegmentResult& r = res[static_cast<size_t>(i)];
            if (r.status != failed) {
                const Buffer& b = seg[static_cast<size_t>(i)];
                if (!out_grow(out, out.size + b.size)) return false;
                add_copy(b.data, b.size, out.size);
                out.size += b.size;
                if (sum) sum->join(r.sum, b.size);
                status = r.status;
                N = r.end_bit;
                ++i;
                continue;
            }
            ++i;
        }
        // Sequential step with the real history in place.
        run_copies();
        uint64_t stop = i <= c ? p[static_cast<size_t>(i - 1)] * 8 : kNoStop;
        const uint64_t from = out.size;
        RunResult r = decode_segment(data, len, N, stop, out, coder);
        if (sum) sum->add(out.data + from, out.size - from);
        status = r.status;
        N = r.end_bit;
        if (status == paused && N < stop) break;  // only the output limit pauses short of the stop
    }
    run_copies();
    out_sync(out);
    end_bit = N;
    return status == done;
}

}  // namespace detail

// Decodes one DEFLATE stream appended to `out`. coder 2 uses the system
// zlib, anything else the built-in decoder. On success end_bit is the bit
// position just after the final block. Split regions are 256 KiB, so that
// streams that compress well (float maps to about 5%) still give several
// segments per thread and the front and back workers meet within a small
// fraction of the work.
inline bool inflate_body(const uint8_t* data, uint64_t len, Out& out, int threads, Coder coder,
                         uint64_t& end_bit, detail::RunningSum* sum = nullptr) {
    return detail::inflate_body_with(data, len, out, threads, coder, end_bit, 4194304, 262144, sum);
}

namespace detail {

inline uint32_t load32be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace detail

// Decodes a framed stream appended to `out`. `consumed` (optional) receives
// how many input bytes the framing used; `name` (optional) the first gzip
// member's file name.
inline bool inflate_framed(const uint8_t* data, uint64_t len, Out& out, Format format, int threads, Coder coder,
                           bool allow_missing_trailer, uint64_t* consumed, std::string* name) {
    using namespace detail;
    Coder eng = resolve_coder(coder);
    uint64_t end_bit = 0;
    if (format == raw) {
        bool ok = inflate_body(data, len, out, threads, eng, end_bit);
        if (consumed) *consumed = (end_bit + 7) / 8;
        return ok;
    }
    if (format == zlib) {
        if (len < 2) return false;
        uint32_t cmf = data[0], flg = data[1];
        if ((cmf & 0x0F) != 8 || cmf >= 0x80 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) return false;
        RunningSum sum(false);
        if (!inflate_body(data + 2, len - 2, out, threads, eng, end_bit, &sum)) return false;
        uint64_t t = 2 + (end_bit + 7) / 8;
        if (consumed) *consumed = t + 4 < len ? t + 4 : len;
        if (t + 4 > len) return allow_missing_trailer;
        return load32be(data + t) == sum.value;
    }
    if (threads < 1) threads = hardware_threads();
    uint64_t e = 0;
    bool first = true;
    for (;;) {
        if (len - e < 18) return false;
        const uint8_t* m = data + e;
        const uint64_t rem = len - e;
        if (m[0] != 0x1F || m[1] != 0x8B || m[2] != 0x08) return false;
        uint32_t flg = m[3];
        uint64_t h = 10;
        ChunkIndex index;
        bool indexed = false;
        if (flg & 0x04) {
            h = 12 + (uint64_t(m[10]) | (uint64_t(m[11]) << 8));
            indexed = h <= rem && parse_chunk_index(m + 12, h - 12, index);
        }
        for (uint32_t bit : {0x08u, 0x10u}) {
            if (!(flg & bit)) continue;
            uint64_t from = h;
            while (h < rem && m[h] != 0) ++h;
            if (bit == 0x08 && first && name && from <= rem)
                name->assign(reinterpret_cast<const char*>(m + from), static_cast<size_t>(h - from));
            ++h;  // past the zero byte
        }
        if (flg & 0x02) h += 2;
        if (h >= rem) return false;
        uint64_t s = out.size;
        RunningSum sum(true);
        // An indexed member is placed chunk by chunk, into room reserved
        // once for its length, when the index holds up against the stream;
        // otherwise it is decoded the general way.
        uint64_t total = 0;
        if (indexed && index.starts.back() + 2 + 8 <= rem - h)
            total = indexed_length(index, load32le(m + h + index.starts.back() + 2 + 4));
        if (!total || !inflate_indexed(m + h, rem - h, index, total, out, threads, eng, end_bit, sum)) {
            out.size = s;
            sum = RunningSum(true);
            if (!inflate_body(m + h, rem - h, out, threads, eng, end_bit, &sum)) return false;
        }
        uint64_t t = e + h + (end_bit + 7) / 8;
        if (t + 8 > len) return false;
        uint32_t crc = load32le(data + t);
        uint32_t isize = load32le(data + t + 4);
        uint64_t n = out.size - s;
        if (crc != sum.value) return false;
        if (isize != static_cast<uint32_t>(n)) return false;
        e = t + 8;
        first = false;
        if (len - e >= 18 && data[e] == 0x1F && data[e + 1] == 0x8B) continue;
        if (consumed) *consumed = e;
        return true;
    }
}

}  // namespace zlib
}  // namespace deflux
