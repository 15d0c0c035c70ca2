// CRC-32 (gzip) and Adler-32 (zlib) checksums, single-pass and parallel.
//
// crc_update works on the raw register (no initial or final inversion): the
// CRC-32 of a byte string is ~crc_update(0xFFFFFFFF, data, len).
// adler32_update continues an Adler-32 value (start from 1).
// Both run the best kernel the CPU has (carry-less multiplication folds for
// CRC-32, vector sums for Adler-32; cpu_features.hpp) and fall back to the
// portable slicing-by-eight and scalar sums, which DEFLUX_NO_SIMD forces.
// crc_update_at and adler32_at run a given level, for tests that compare
// the paths; every level gives the same value.
// checksum() returns the finished value and, for inputs above 4 MiB, splits
// them into 4 MiB chunks checksummed on several threads and combined exactly
// (the result is bit for bit the single-pass value).
//
// Thread safety: all functions may run concurrently; the CRC tables are a
// function-local static built once under thread-safe initialisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "compression/cpu_features.hpp"
#include "compression/parallel_for.hpp"

namespace deflux {
namespace zlib {
namespace detail {

struct CrcTables {
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][i] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

inline const CrcTables& crc_tables() {
    static const CrcTables tables;
    return tables;
}

inline uint32_t load32le(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint64_t load64le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

constexpr uint32_t kAdlerMod = 65521;
// Largest n with 255 n (n + 1) / 2 + (n + 1)(kAdlerMod - 1) < 2^32: the sums
// cannot overflow within one block of this many bytes.
constexpr uint64_t kAdlerBlock = 5552;

inline uint32_t adler32_portable(uint32_t adler, const uint8_t* p, uint64_t len) {
    uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    while (len > 0) {
        uint64_t n = len < kAdlerBlock ? len : kAdlerBlock;
        len -= n;
        while (n >= 8) {
            s1 += p[0]; s2 += s1;
            s1 += p[1]; s2 += s1;
            s1 += p[2]; s2 += s1;
            s1 += p[3]; s2 += s1;
            s1 += p[4]; s2 += s1;
            s1 += p[5]; s2 += s1;
            s1 += p[6]; s2 += s1;
            s1 += p[7]; s2 += s1;
            p += 8;
            n -= 8;
        }
        while (n-- > 0) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= kAdlerMod;
        s2 %= kAdlerMod;
    }
    return (s2 << 16) | s1;
}

inline uint32_t adler32_combine(uint32_t a, uint32_t b, uint64_t len_b) {
    const uint64_t m = kAdlerMod;
    uint64_t a1 = a & 0xFFFF, a2 = a >> 16, b1 = b & 0xFFFF, b2 = b >> 16;
    uint64_t s1 = (a1 + b1 + m - 1) % m;
    uint64_t s2 = ((len_b % m) * ((a1 + m - 1) % m) + a2 + b2) % m;
    return static_cast<uint32_t>((s2 << 16) | s1);
}

// Product of two polynomials in the reflected representation, modulo the
// CRC-32 generator. u must not be zero.
inline uint32_t crc_mul(uint32_t u, uint32_t v) {
    uint32_t m = 0x80000000u, r = 0;
    for (;;) {
        if (u & m) {
            r ^= v;
            if ((u & (m - 1)) == 0) break;
        }
        m >>= 1;
        v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    }
    return r;
}

// CRC-32 of A followed by B from a = CRC(A), b = CRC(B), len_b = |B|:
// a is multiplied by x^(8 len_b) (the shift over B's bits), then b added.
inline uint32_t crc32_combine(uint32_t a, uint32_t b, uint64_t len_b) {
    if (len_b == 0) return a;
    uint32_t p = 0x80000000u, q = 0x40000000u;
    // 8 * len_b may exceed 64 bits only for inputs beyond 2 EiB; the bit
    // loop walks len_b and then three more doublings.
    uint64_t bits = len_b;
    for (int k = 0; k < 3; ++k) q = crc_mul(q, q);
    while (bits) {
        if (bits & 1) p = crc_mul(q, p);
        q = crc_mul(q, q);
        bits >>= 1;
    }
    return crc_mul(p, a) ^ b;
}

inline uint32_t crc32_of(const uint8_t* p, uint64_t len);

}  // namespace detail

namespace detail {

// Slicing by eight: eight table lookups per 8 input bytes.
inline uint32_t crc_update_portable(uint32_t crc, const uint8_t* p, uint64_t len) {
    const auto& T = crc_tables().t;
    while (len >= 8) {
        uint32_t lo = load32le(p) ^ crc;
        uint32_t hi = load32le(p + 4);
        crc = T[7][lo & 0xFF] ^ T[6][(lo >> 8) & 0xFF] ^ T[5][(lo >> 16) & 0xFF] ^ T[4][lo >> 24] ^
              T[3][hi & 0xFF] ^ T[2][(hi >> 8) & 0xFF] ^ T[1][(hi >> 16) & 0xFF] ^ T[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len-- > 0) crc = (crc >> 8) ^ T[0][(crc ^ *p++) & 0xFF];
    return crc;
}

}  // namespace detail
}  // namespace zlib
}  // namespace deflux

#include "compression/checksum_x86.hpp"

namespace deflux {
namespace zlib {
namespace detail {

inline uint32_t crc_update_at(int level, uint32_t crc, const uint8_t* p, uint64_t len) {
#ifdef DEFLUX_X86_SIMD
    if (level >= kAvx512) return crc_update_vpclmul(crc, p, len);
    if (level >= kSsse3Pclmul) return crc_update_pclmul(crc, p, len);
#endif
    (void)level;
    return crc_update_portable(crc, p, len);
}

inline uint32_t adler32_at(int level, uint32_t adler, const uint8_t* p, uint64_t len) {
#ifdef DEFLUX_X86_SIMD
    if (level >= kAvx512) return adler32_avx512(adler, p, len);
    if (level >= kAvx2) return adler32_avx2(adler, p, len);
    if (level >= kSsse3Pclmul) return adler32_ssse3(adler, p, len);
#endif
    (void)level;
    return adler32_portable(adler, p, len);
}

inline uint32_t adler32_update(uint32_t adler, const uint8_t* p, uint64_t len) {
    return adler32_at(simd_level(), adler, p, len);
}

}  // namespace detail

inline uint32_t crc_update(uint32_t crc, const uint8_t* p, uint64_t len) {
    return detail::crc_update_at(detail::simd_level(), crc, p, len);
}

namespace detail {
inline uint32_t crc32_of(const uint8_t* p, uint64_t len) { return ~crc_update(0xFFFFFFFFu, p, len); }
}  // namespace detail

// Finished CRC-32 (crc true) or Adler-32 (crc false) of data[0, len), using up
// to `threads` threads (below 1: the hardware's count) for inputs above 4 MiB.
inline uint32_t checksum(bool crc, const uint8_t* data, uint64_t len, int threads) {
    const uint64_t C = 0x400000;
    auto one = [crc](const uint8_t* p, uint64_t n) {
        return crc ? detail::crc32_of(p, n) : detail::adler32_update(1, p, n);
    };
    if (len <= C || threads == 1) return one(data, len);
    uint64_t n = (len + C - 1) / C;
    std::vector<uint32_t> part(static_cast<size_t>(n), 0);
    uint64_t t = threads < 1 ? static_cast<uint64_t>(detail::hardware_threads()) : static_cast<uint64_t>(threads);
    if (t > n) t = n;
    auto chunk = [&](uint64_t i) {
        uint64_t lo = i * C, hi = lo + C < len ? lo + C : len;
        part[static_cast<size_t>(i)] = one(data + lo, hi - lo);
    };
    if (t < 2) {
        for (uint64_t i = 0; i < n; ++i) chunk(i);
    } else {
        parallel_for(n, static_cast<int>(t), chunk);
    }
    uint32_t acc = part[0];
    for (uint64_t i = 1; i < n; ++i) {
        uint64_t L = i + 1 < n ? C : len - (n - 1) * C;
        acc = crc ? detail::crc32_combine(acc, part[static_cast<size_t>(i)], L)
                  : detail::adler32_combine(acc, part[static_cast<size_t>(i)], L);
    }
    return acc;
}

}  // namespace zlib
}  // namespace deflux
