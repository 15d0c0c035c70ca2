// The face of the compression library: whole-buffer inflate and deflate
// returning byte vectors. Callers outside compression/ include this header
// only; everything it includes is the machinery behind it.
//
// inflate(data, len, options) decodes a zlib, gzip (any number of members)
// or raw stream, on options.threads threads (below 1: every hardware
// thread). With options.max_output below kUnlimited the stream is treated as
// untrusted: at most max_output decoded bytes are ever held, whatever its
// length fields say, and a stream that holds more fails.
// inflate_prefix(data, len, format, count) decodes only the first `count`
// bytes, single-threaded, checking nothing beyond them.
// deflate(data, len, options) compresses into one stream of options.format
// at options.level (clamped to 0..9) in 4 MiB independent chunks that decode
// in parallel again; gzip output indexes its chunks in the header. The
// overload taking a Producer compresses len bytes that the producer writes
// chunk by chunk on the encoding threads, so the input never exists whole;
// its stream is the one the same bytes in memory give. The producer may run
// on several threads at once, for different chunks; if it throws, the call
// fails.
//
// Every argument is taken as given: the library reads no DEFLUX_*
// variable, so a level or thread count a caller passes is the one used.
// Front ends that let the environment choose read it themselves and fill
// the options in. Two process-wide switches remain, and neither overrides
// an argument: DEFLUX_NO_LIBZ makes Coder `automatic` (the caller's "choose
// for me") mean the built-in coder, whose compressed bytes differ from the
// system zlib's while every decoded byte is the same; DEFLUX_NO_SIMD keeps the
// checksums on their portable kernels, which give the same values.
//
// Failure: std::runtime_error, "<format> decode failed (corrupt stream)",
// "<format> stream inflates to more than N bytes" or "deflux: compression
// failed"; std::bad_alloc when memory runs out. Nothing is printed.
// Thread safety: every call may run concurrently with others on any data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/buffer.hpp"
#include "compression/checksum.hpp"
#include "compression/compress_mt.hpp"
#include "compression/deflate_encoder.hpp"
#include "compression/inflate_core.hpp"
#include "compression/inflate_framed.hpp"
#include "compression/libz.hpp"

namespace deflux {
namespace zlib {

constexpr uint64_t kUnlimited = ~uint64_t(0);

struct InflateOptions {
    Format format = gzip;
    int32_t threads = 0;             // below 1: hardware concurrency
    uint64_t max_output = kUnlimited;  // decoded bytes a stream may hold at most
};

struct DeflateOptions {
    Format format = gzip;
    int32_t level = 6;       // 0 stores, 9 compresses most
    int32_t threads = 0;     // below 1: hardware concurrency
    Coder coder = automatic; // builtin: the library's own encoder, whose bytes do not depend on the system zlib
};

namespace detail {

// A copy of the buffer's bytes in storage advised before the copy touches it.
inline std::vector<uint8_t> vector_of(const Buffer& b) {
    std::vector<uint8_t> v;
    v.reserve(static_cast<size_t>(b.size));
    advise_huge_pages(v.data(), b.size);
    v.assign(b.data, b.data + b.size);
    return v;
}

inline const char* format_name(Format format) {
    switch (format) {
        case zlib: return "zlib";
        case raw: return "deflate";
        default: return "gzip";
    }
}

// The whole stream, however long: gzip output is decoded straight into the
// returned vector when its trailer gives a plausible length.
inline std::vector<uint8_t> inflate_whole(const uint8_t* data, size_t len, Format format, int threads) {
    std::vector<uint8_t> result;
    // A gzip stream ends with its last member's length mod 2^32. When that
    // is plausible for the input (a single member below 4 GiB), the output
    // is decoded straight into the returned vector, reserved once with
    // huge-page advice, instead of a doubling buffer that is copied at the
    // end. Should the length be wrong (several members, a wrapped or
    // corrupt field), the region runs full or the decode fails, and the
    // general decode below runs again from scratch, so results and failures
    // are exactly those of the general path.
    if (format != zlib && format != raw && len >= 18) {
        const uint64_t hint = load32le(data + len - 4);
        if (hint >= (uint64_t(1) << 20) && hint / 1032 <= len) {
            try {
                result.reserve(static_cast<size_t>(hint));
                advise_huge_pages(result.data(), hint);
                result.resize(static_cast<size_t>(hint));
                Out region;
                region.data = result.data();
                region.capacity = hint;
                if (inflate_framed(data, len, region, format, threads, automatic, false, nullptr, nullptr)) {
                    result.resize(static_cast<size_t>(region.size));
                    return result;
                }
            } catch (const std::bad_alloc&) {
                // A length field beyond what memory holds: the general path
                // decides.
            }
            std::vector<uint8_t>().swap(result);
        }
    }
    Buffer buffer;
    Out out;
    out.buffer = &buffer;
    bool ok = inflate_framed(data, len, out, format, threads, automatic, false, nullptr, nullptr);
    out_sync(out);
    if (!ok) throw std::runtime_error(std::string(format_name(format)) + " decode failed (corrupt stream)");
    return vector_of(buffer);
}

// An untrusted stream: the output goes into a fixed region of max_output + 1
// bytes, reserved but not touched, so a stream that decodes to more fails as
// soon as the region is full instead of growing (a gzip bomb costs
// max_output bytes of memory, not its own size).
inline std::vector<uint8_t> inflate_bounded(const uint8_t* data, size_t len, Format format, int threads,
                                            uint64_t max_output) {
    Buffer buffer;
    buffer.reserve(max_output + 1);
    Out region;
    region.data = buffer.data;
    region.capacity = max_output + 1;
    const bool ok = inflate_framed(data, len, region, format, threads, automatic, false, nullptr, nullptr);
    if (region.size > max_output)
        throw std::runtime_error(std::string(format_name(format)) + " stream inflates to more than " +
                                 std::to_string(max_output) + " bytes");
    if (!ok) throw std::runtime_error(std::string(format_name(format)) + " decode failed (corrupt stream)");
    buffer.size = region.size;
    return vector_of(buffer);
}

inline std::vector<uint8_t> deflate_from(const uint8_t* data, const Producer* produce, uint64_t len,
                                         const DeflateOptions& options) {
    Options parameters;
    parameters.level = options.level;
    // Chunks of 4 MiB, but at least eight for a file of a few megabytes
    // (a label map), down to 1 MiB, so that more than two threads share
    // it. The size follows the length alone: a file's bytes are the same
    // on every machine and at every thread count.
    const uint64_t mib = 1048576;
    parameters.chunk_size = std::min<uint64_t>(4 * mib, std::max<uint64_t>(mib, (len / 8 + mib - 1) / mib * mib));
    parameters.threads = options.threads;
    parameters.coder = options.coder;
    // gzip output is what the file writers store: its header indexes the
    // chunks, so that reading it back places them in parallel.
    parameters.chunk_index = options.format == gzip;
    Buffer buffer;
    if (!compress_mt(data, produce, len, buffer, parameters, options.format))
        throw std::runtime_error("deflux: compression failed");
    return vector_of(buffer);
}

}  // namespace detail

inline std::vector<uint8_t> inflate(const uint8_t* data, size_t len, const InflateOptions& options = {}) {
    // A limit no memory could hold is no limit: the region would not fit.
    if (options.max_output >= (uint64_t(1) << 62))
        return detail::inflate_whole(data, len, options.format, options.threads);
    return detail::inflate_bounded(data, len, options.format, options.threads, options.max_output);
}

// The first decoded bytes of a stream, at most `count` (fewer only when the
// whole stream is shorter), without decoding the rest: enough to read a file
// header before deciding how much of the stream to accept. Nothing is
// checked beyond the bytes decoded, so a stream that is corrupt further on
// still yields its prefix.
inline std::vector<uint8_t> inflate_prefix(const uint8_t* data, size_t len, Format format, uint64_t count) {
    // A match that does not fit the region is not written at all, so the
    // region has room for the longest match (258 bytes) beyond `count`.
    const uint64_t room = count + 258;
    Buffer buffer;
    buffer.reserve(room);
    Out region;
    region.data = buffer.data;
    region.capacity = room;
    inflate_framed(data, len, region, format, 1, builtin, true, nullptr, nullptr);
    buffer.size = region.size < count ? region.size : count;
    return detail::vector_of(buffer);
}

inline std::vector<uint8_t> deflate(const uint8_t* data, size_t len, const DeflateOptions& options = {}) {
    return detail::deflate_from(data, nullptr, len, options);
}

inline std::vector<uint8_t> deflate(const Producer& produce, uint64_t len, const DeflateOptions& options = {}) {
    return detail::deflate_from(nullptr, &produce, len, options);
}

}  // namespace zlib
}  // namespace deflux
