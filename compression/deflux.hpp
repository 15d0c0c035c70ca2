// deflux front ends: whole-buffer inflate and deflate returning byte vectors.
//
// inflate() decodes a zlib, gzip (any number of members) or raw stream;
// deflate() compresses into one stream of the requested framing in 4 MiB
// independent chunks that decode in parallel again.
// Environment: DEFLUX_THREADS (both; unset or empty: all hardware threads),
// DEFLUX_LEVEL (deflate; overrides the level argument), VADR_NO_LIBZ (keeps
// the system zlib from being used).
// Failure: std::runtime_error, "<format> decode failed (corrupt stream)" or
// "deflux: compression failed"; std::bad_alloc when memory runs out.
// Thread safety: both may run concurrently on different data.
#pragma once

#include <cstdint>
#include <cstdlib>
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
namespace detail {

// A base-10 integer from the environment: `fallback` when unset or empty,
// the leading numeric part otherwise (0 when there is none).
inline int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return static_cast<int>(std::strtol(v, nullptr, 10));
}

// A copy of the buffer's bytes in storage advised before the copy touches it.
inline std::vector<uint8_t> vector_of(const vadrel::zlib::Buffer& b) {
    std::vector<uint8_t> v;
    v.reserve(static_cast<size_t>(b.size));
    vadrel::zlib::detail::advise_huge_pages(v.data(), b.size);
    v.assign(b.data, b.data + b.size);
    return v;
}

inline const char* format_name(vadrel::zlib::Format format) {
    switch (format) {
        case vadrel::zlib::zlib: return "zlib";
        case vadrel::zlib::raw: return "deflate";
        default: return "gzip";
    }
}

inline std::vector<uint8_t> inflate(const uint8_t* data, size_t len, vadrel::zlib::Format format) {
    namespace z = vadrel::zlib;
    const int threads = env_int("DEFLUX_THREADS", 0);
    std::vector<uint8_t> result;
    // A gzip stream ends with its last member's length mod 2^32. When that
    // is plausible for the input (a single member below 4 GiB), the output
    // is decoded straight into the returned vector, reserved once with
    // huge-page advice, instead of a doubling buffer that is copied at the
    // end. Should the length be wrong (several members, a wrapped or
    // corrupt field), the region runs full or the decode fails, and the
    // general decode below runs again from scratch, so results and failures
    // are exactly those of the general path.
    if (format != z::zlib && format != z::raw && len >= 18) {
        const uint64_t hint = z::detail::load32le(data + len - 4);
        if (hint >= (uint64_t(1) << 20) && hint / 1032 <= len) {
            try {
                result.reserve(static_cast<size_t>(hint));
                vadrel::zlib::detail::advise_huge_pages(result.data(), hint);
                result.resize(static_cast<size_t>(hint));
                z::Out region;
                region.data = result.data();
                region.capacity = hint;
                if (z::inflate_framed(data, len, region, format, threads, z::automatic, false, nullptr, nullptr)) {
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
    z::Buffer buffer;
    z::Out out;
    out.buffer = &buffer;
    bool ok = z::inflate_framed(data, len, out, format, threads, z::automatic, false, nullptr, nullptr);
    z::detail::out_sync(out);
    if (!ok) throw std::runtime_error(std::string(format_name(format)) + " decode failed (corrupt stream)");
    return vector_of(buffer);
}

// inflate() for untrusted streams: at most `max_output` decoded bytes are
// ever held, whatever the stream's length fields say. The output goes into a
// fixed region of max_output + 1 bytes, reserved but not touched, so a stream
// that decodes to more fails as soon as the region is full instead of
// growing (a gzip bomb costs max_output bytes of memory, not its own size).
// Throws "<format> stream inflates to more than N bytes" in that case, and
// the corrupt-stream message otherwise.
inline std::vector<uint8_t> inflate(const uint8_t* data, size_t len, vadrel::zlib::Format format,
                                    uint64_t max_output) {
    namespace z = vadrel::zlib;
    if (max_output >= (uint64_t(1) << 62)) return inflate(data, len, format);
    z::Buffer buffer;
    buffer.reserve(max_output + 1);
    z::Out region;
    region.data = buffer.data;
    region.capacity = max_output + 1;
    const int threads = env_int("DEFLUX_THREADS", 0);
    const bool ok = z::inflate_framed(data, len, region, format, threads, z::automatic, false, nullptr, nullptr);
    if (region.size > max_output)
        throw std::runtime_error(std::string(format_name(format)) + " stream inflates to more than " +
                                 std::to_string(max_output) + " bytes");
    if (!ok) throw std::runtime_error(std::string(format_name(format)) + " decode failed (corrupt stream)");
    buffer.size = region.size;
    return vector_of(buffer);
}

// The first decoded bytes of a stream, at most `count` (fewer only when the
// whole stream is shorter), without decoding the rest: enough to read a file
// header before deciding how much of the stream to accept. Nothing is
// checked beyond the bytes decoded, so a stream that is corrupt further on
// still yields its prefix.
inline std::vector<uint8_t> inflate_prefix(const uint8_t* data, size_t len, vadrel::zlib::Format format,
                                           uint64_t count) {
    namespace z = vadrel::zlib;
    // A match that does not fit the region is not written at all, so the
    // region has room for the longest match (258 bytes) beyond `count`.
    const uint64_t room = count + 258;
    z::Buffer buffer;
    buffer.reserve(room);
    z::Out region;
    region.data = buffer.data;
    region.capacity = room;
    z::inflate_framed(data, len, region, format, 1, z::builtin, true, nullptr, nullptr);
    buffer.size = region.size < count ? region.size : count;
    return vector_of(buffer);
}

// `engine` builtin always uses the library's own parallel encoder, whose
// bytes do not depend on the system's zlib; automatic prefers that zlib.
// With `data` null, the len bytes come from `produce`, one chunk at a time on
// the encoding threads, so the input never exists whole; the stream is the
// same as for the same bytes in memory.
inline std::vector<uint8_t> deflate(const uint8_t* data, size_t len, vadrel::zlib::Format format, int level,
                                    vadrel::zlib::Engine engine = vadrel::zlib::automatic,
                                    const vadrel::zlib::Producer* produce = nullptr) {
    namespace z = vadrel::zlib;
    level = env_int("DEFLUX_LEVEL", level);
    z::Options options;
    options.level = level;
    options.chunk_size = 4194304;
    options.threads = env_int("DEFLUX_THREADS", 0);
    options.engine = engine;
    // gzip output is what the file writers store: its header indexes the
    // chunks, so that reading it back places them in parallel.
    options.chunk_index = format == z::gzip;
    z::Buffer buffer;
    if (!z::compress_mt(data, data ? nullptr : produce, len, buffer, options, format))
        throw std::runtime_error("deflux: compression failed");
    return vector_of(buffer);
}

}  // namespace detail
}  // namespace deflux
