// Helpers shared by the compression tests: corpus data, zlib as the oracle
// encoder/decoder, and decoding through the library under test.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compression/deflux.hpp"

namespace ktest {

namespace z = deflux::zlib;
using Bytes = std::vector<uint8_t>;

#ifdef KORVANE_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

inline Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::string temp_path(const std::string& stem) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/korv_comp_" + std::to_string(::getpid()) + "_" + stem;
}

// ---- zlib as the independent oracle -------------------------------------

// window_bits: 15 zlib, 31 gzip, -15 raw.
inline int window_bits(z::Format f) { return f == z::zlib ? 15 : f == z::gzip ? 31 : -15; }

inline Bytes zlib_compress(const Bytes& in, int level, z::Format f, int strategy = Z_DEFAULT_STRATEGY,
                           int mem_level = 8) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, window_bits(f), mem_level, strategy) != Z_OK) return {};
    Bytes out(deflateBound(&s, in.size()) + 64);
    s.next_in = const_cast<uint8_t*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    int r = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return r == Z_STREAM_END ? out : Bytes{};
}

// Decodes a whole stream with zlib (gzip: all members). False on any error
// or when the stream does not end.
inline bool zlib_decompress(const Bytes& in, z::Format f, Bytes& out) {
    out.clear();
    size_t pos = 0;
    do {
        z_stream s{};
        if (inflateInit2(&s, window_bits(f)) != Z_OK) return false;
        s.next_in = const_cast<uint8_t*>(in.data() + pos);
        s.avail_in = static_cast<uInt>(in.size() - pos);
        uint8_t buf[65536];
        int r;
        do {
            s.next_out = buf;
            s.avail_out = sizeof buf;
            r = inflate(&s, Z_NO_FLUSH);
            out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
        } while (r == Z_OK);
        pos += s.total_in;
        inflateEnd(&s);
        if (r != Z_STREAM_END) return false;
    } while (f == z::gzip && in.size() - pos >= 18 && in[pos] == 0x1F && in[pos + 1] == 0x8B);
    return true;
}

// ---- the library under test ---------------------------------------------

struct Decoded {
    bool ok = false;
    Bytes bytes;
    uint64_t consumed = 0;
    std::string name;
};

inline Decoded lib_decode(const uint8_t* data, size_t len, z::Format f, int threads, z::Coder coder,
                          bool allow_missing_trailer = false) {
    z::Buffer b;
    z::Out o;
    o.buffer = &b;
    Decoded d;
    d.ok = z::inflate_framed(data, len, o, f, threads, coder, allow_missing_trailer, &d.consumed, &d.name);
    z::detail::out_sync(o);
    d.bytes.assign(b.data, b.data + b.size);
    return d;
}

inline Decoded lib_decode(const Bytes& in, z::Format f, int threads, z::Coder coder) {
    return lib_decode(in.data(), in.size(), f, threads, coder);
}

// Decodes one raw stream with inflate_body; optionally with the small
// thresholds that put small inputs through the parallel path.
struct BodyResult {
    bool ok = false;
    Bytes bytes;
    uint64_t end_bit = 0;
    uint32_t sum = 0;  // CRC-32 or Adler-32 of the bytes, as the decode computed it
};

inline BodyResult body_decode(const Bytes& in, int threads, z::Coder coder, uint64_t min_parallel = 4194304,
                              uint64_t region = 1048576, bool crc = true) {
    z::Buffer b;
    z::Out o;
    o.buffer = &b;
    BodyResult r;
    z::detail::RunningSum sum(crc);
    r.ok = z::detail::inflate_body_with(in.data(), in.size(), o, threads, coder, r.end_bit, min_parallel, region,
                                        &sum);
    z::detail::out_sync(o);
    r.bytes.assign(b.data, b.data + b.size);
    r.sum = sum.value;
    return r;
}

inline Bytes lib_compress(const Bytes& in, int level, z::Format f, int threads, z::Coder coder,
                          uint64_t chunk = 0) {
    z::Buffer b;
    z::Options o;
    o.level = level;
    o.chunk_size = chunk;
    o.threads = threads;
    o.coder = coder;
    if (!z::compress_mt(in.data(), nullptr, in.size(), b, o, f)) return {};
    return Bytes(b.data, b.data + b.size);
}

// ---- corpus ---------------------------------------------------------------

inline Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(r());
    return b;
}

inline Bytes text_bytes(size_t n, uint32_t seed) {
    static const char* words[] = {"the", "brain", "segmentation", "of", "white", "matter", "and", "grey",
                                  "cortex", "voxel", "probability", "map", "is", "computed", "by", "a",
                                  "network", "ensemble", "with", "overlapping", "patches", "Gaussian"};
    std::mt19937 r(seed);
    std::string s;
    while (s.size() < n) {
        s += words[r() % (sizeof words / sizeof *words)];
        s += (r() % 13 == 0) ? ".\n" : " ";
    }
    return Bytes(s.begin(), s.begin() + static_cast<long>(n));
}

inline Bytes run_bytes(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        size_t len = 1 + r() % 3000;
        uint8_t v = static_cast<uint8_t>(r() % 4 == 0 ? r() : 0);
        for (size_t k = 0; k < len && b.size() < n; ++k) b.push_back(v);
    }
    return b;
}

// Half text, a quarter random bytes, a quarter runs: matches of every length
// and stretches with none.
inline Bytes mixed(size_t n, uint32_t seed) {
    Bytes a = text_bytes(n / 2, seed), b = random_bytes(n / 4, seed + 1), c = run_bytes(n / 4, seed + 2);
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// Voxels of a real brain volume (gzip NIfTI-1 from mricron-data), unpacked
// by zlib; empty when the file is missing.
inline Bytes brain_voxels(const std::string& path = "/usr/share/mricron/templates/ch2bet.nii.gz") {
    Bytes gz = read_file(path), raw;
    if (gz.empty() || !zlib_decompress(gz, z::gzip, raw) || raw.size() < 352) return {};
    float off;
    std::memcpy(&off, raw.data() + 108, 4);
    return Bytes(raw.begin() + static_cast<long>(off), raw.end());
}

// float32 probability-like map from brain intensities (1 outside the brain
// for the background class, a smooth function of intensity inside).
inline Bytes float_map(const Bytes& t1, size_t voxels) {
    Bytes b(voxels * 4);
    for (size_t i = 0; i < voxels && i < t1.size(); ++i) {
        double d = (t1[i] - 110.0) / 30.0;
        float v = t1[i] == 0 ? 0.0f : static_cast<float>(std::exp(-0.5 * d * d));
        std::memcpy(&b[i * 4], &v, 4);
    }
    return b;
}

// Runs a shell command, returning its exit status.
inline int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace ktest
