// The system zlib, loaded at run time with dlopen (never linked).
//
// libz() is the process-wide record of zlib's entry points; libz_load() fills
// it once (thread-safe, later calls return at once). When the library is
// missing, lacks an entry point or is not version 1.x, `ok` stays false,
// `error` says why, and callers use the built-in coder instead.
//
// libz_segment() drives zlib's raw inflate under the same contract as
// Inflater::run: start at any bit position, pause at the first block boundary
// at or after `stop` (or once the output reaches its limit), report done,
// paused or failed with the end bit position. Bytes already in the Out are
// handed to zlib as its dictionary (the last 32 KiB).
//
// DEFLUX_NO_LIBZ (or the older VADR_NO_LIBZ) set to a non-empty value other
// than "0" keeps the callers from even loading the library (libz_allowed).
//
// Thread safety: libz_load may run on any number of threads at once; after
// it the record is read only. Each call uses its own z_stream.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "compression/buffer.hpp"
#include "compression/env_switch.hpp"
#include "compression/inflate_core.hpp"

namespace deflux {
namespace zlib {
namespace detail {

// zlib's z_stream record (zlib 1.x public layout on LP64 and ILP32).
struct ZStream {
    const uint8_t* next_in;
    unsigned int avail_in;
    unsigned long total_in;
    uint8_t* next_out;
    unsigned int avail_out;
    unsigned long total_out;
    const char* msg;
    void* state;
    void* zalloc;
    void* zfree;
    void* opaque;
    int data_type;
    unsigned long adler;
    unsigned long reserved;
};

constexpr int kZOk = 0;
constexpr int kZStreamEnd = 1;
constexpr int kZBufError = -5;
constexpr int kZNoFlush = 0;
constexpr int kZFullFlush = 3;
constexpr int kZBlock = 5;

struct LibzApi {
    const char* (*zlibVersion)() = nullptr;
    int (*deflateInit2_)(ZStream*, int, int, int, int, int, const char*, int) = nullptr;
    int (*deflate)(ZStream*, int) = nullptr;
    int (*deflateEnd)(ZStream*) = nullptr;
    int (*deflateReset)(ZStream*) = nullptr;
    unsigned long (*deflateBound)(ZStream*, unsigned long) = nullptr;
    int (*inflateInit2_)(ZStream*, int, const char*, int) = nullptr;
    int (*inflate)(ZStream*, int) = nullptr;
    int (*inflateEnd)(ZStream*) = nullptr;
    int (*inflateSetDictionary)(ZStream*, const uint8_t*, unsigned int) = nullptr;
    int (*inflatePrime)(ZStream*, int, int) = nullptr;
    void* handle = nullptr;
    bool ok = false;
    std::string version;
    std::string error;
    std::once_flag once;
};

inline LibzApi& libz() {
    static LibzApi api;
    return api;
}

// Fills `api` from an opened library handle (split out so that a stand-in
// library can be checked the same way).
inline void libz_bind(LibzApi& api, void* handle) {
    api.handle = handle;
    struct Slot {
        const char* name;
        void** target;
    };
    const Slot slots[] = {
        {"zlibVersion", reinterpret_cast<void**>(&api.zlibVersion)},
        {"deflateInit2_", reinterpret_cast<void**>(&api.deflateInit2_)},
        {"deflate", reinterpret_cast<void**>(&api.deflate)},
        {"deflateEnd", reinterpret_cast<void**>(&api.deflateEnd)},
        {"deflateReset", reinterpret_cast<void**>(&api.deflateReset)},
        {"deflateBound", reinterpret_cast<void**>(&api.deflateBound)},
        {"inflateInit2_", reinterpret_cast<void**>(&api.inflateInit2_)},
        {"inflate", reinterpret_cast<void**>(&api.inflate)},
        {"inflateEnd", reinterpret_cast<void**>(&api.inflateEnd)},
        {"inflateSetDictionary", reinterpret_cast<void**>(&api.inflateSetDictionary)},
        {"inflatePrime", reinterpret_cast<void**>(&api.inflatePrime)},
    };
    std::string missing;
    for (const Slot& s : slots) {
        void* f = dlsym(handle, s.name);
        *s.target = f;
        if (!f) {
            if (!missing.empty()) missing += ", ";
            missing += s.name;
        }
    }
    if (!missing.empty()) {
        api.error = "the system zlib lacks " + missing;
        return;
    }
    const char* v = api.zlibVersion();
    std::string text = v ? v : "?";
    if (!text.empty() && text[0] == '1') {
        api.version = text;
        api.ok = true;
        api.error.clear();
    } else {
        api.error = "system zlib version " + text + " is not 1.x";
    }
}

inline void libz_load() {
    LibzApi& api = libz();
    std::call_once(api.once, [&api]() {
        void* h = dlopen("libz.so.1", RTLD_LAZY);
        if (!h) h = dlopen("libz.so", RTLD_LAZY);
        if (!h) {
            api.error = "no system zlib";
            return;
        }
        libz_bind(api, h);
    });
}

// True unless DEFLUX_NO_LIBZ forbids the system zlib.
inline bool libz_allowed() { return !env_switch_on("DEFLUX_NO_LIBZ", "VADR_NO_LIBZ"); }

// automatic/system -> system when the system zlib is usable, else builtin.
inline Coder resolve_coder(Coder e) {
    if (e == builtin) return builtin;
    if (!libz_allowed()) return builtin;
    libz_load();
    return libz().ok ? system : builtin;
}

// Raw-inflate stream that is ended on every way out.
struct InflateStream {
    const LibzApi& api;
    ZStream strm{};
    bool live = false;
    explicit InflateStream(const LibzApi& a) : api(a) {
        std::memset(&strm, 0, sizeof strm);
        live = api.inflateInit2_(&strm, -15, api.version.c_str(), static_cast<int>(sizeof(ZStream))) == kZOk;
    }
    ~InflateStream() {
        if (live) api.inflateEnd(&strm);
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
};

inline RunResult libz_segment(const uint8_t* data, uint64_t len, uint64_t start, uint64_t stop, Out& out) {
    const LibzApi& api = libz();
    if (!api.ok) return {failed, 0};
    InflateStream zs(api);
    if (!zs.live) return {failed, 0};
    ZStream& s = zs.strm;
    uint64_t pos = start / 8;
    if (pos > len) return {failed, 0};
    if (out.size > 0) {
        uint64_t n = out.size < 32768 ? out.size : 32768;
        if (api.inflateSetDictionary(&s, out.data + out.size - n, static_cast<unsigned>(n)) != kZOk)
            return {failed, 0};
    }
    if (unsigned b = static_cast<unsigned>(start % 8)) {
        if (pos >= len) return {failed, 0};
        if (api.inflatePrime(&s, static_cast<int>(8 - b), data[pos] >> b) != kZOk) return {failed, 0};
        pos += 1;
    }
    const uint64_t kPiece = uint64_t(1) << 30;
    for (;;) {
        if (s.avail_in == 0 && pos < len) {
            uint64_t n = len - pos < kPiece ? len - pos : kPiece;
            s.next_in = data + pos;
            s.avail_in = static_cast<unsigned>(n);
            pos += n;
        }
        uint64_t in_before = s.avail_in;
        uint64_t produced = 0;
        int ret;
        bool room = out.size < out.capacity;
        if (!room) {
            uint64_t need = out.size + 65536;
            bool can = out.buffer && !(need > out.limit && need - out.limit > kLimitSlack);
            if (can) {
                out_sync(out);
                uint64_t cap = 2 * out.capacity;
                if (cap < 65536) cap = 65536;
                if (cap < need) cap = need;
                if (out.buffer->capacity < cap) out.buffer->reserve(cap);
                out.data = out.buffer->data;
                out.capacity = out.buffer->capacity;
                room = true;
            }
        }
        if (room) {
            uint64_t avail = out.capacity - out.size;
            if (avail > kPiece) avail = kPiece;
            s.next_out = out.data + out.size;
            s.avail_out = static_cast<unsigned>(avail);
            ret = api.inflate(&s, kZBlock);
            produced = avail - s.avail_out;
            out.size += produced;
        } else {
            // The output is full and may not grow: a block end may still
            // come, but any further byte means the data does not fit.
            uint8_t spare = 0;
            s.next_out = &spare;
            s.avail_out = 1;
            ret = api.inflate(&s, kZBlock);
            if (s.avail_out == 0) return {failed, 0};
        }
        uint64_t p = (pos - s.avail_in) * 8 - static_cast<uint64_t>(s.data_type & 63);
        // With Z_BLOCK zlib stops after the final block (bits 128 and 64:
        // at a block boundary, the last block seen) and reports the stream
        // end only on the next call; that boundary is the end already.
        if (ret == kZStreamEnd || ((s.data_type & 128) && (s.data_type & 64))) return {done, p};
        if (ret != kZOk && ret != kZBufError) return {failed, 0};
        if ((s.data_type & 128) && (p >= stop || out.size >= out.limit)) return {paused, p};
        if (produced == 0 && in_before == s.avail_in && pos >= len && ret == kZBufError) return {failed, 0};
    }
}

}  // namespace detail
}  // namespace zlib
}  // namespace deflux
