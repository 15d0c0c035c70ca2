// Vector kernels of CRC-32 and Adler-32 for x86-64, compiled with per-function
// target attributes so that the rest of the library needs no -m flags; the
// dispatchers in checksum.hpp call them only at a level the CPU has.
// Included by checksum.hpp after the portable kernels, which these finish
// their short tails with.
#pragma once

#include <cstdint>
#include <cstring>

#include "compression/cpu_features.hpp"

#ifdef DEFLUX_X86_SIMD

namespace deflux {
namespace zlib {
namespace detail {

inline uint32_t crc_update_portable(uint32_t crc, const uint8_t* p, uint64_t len);
inline uint32_t adler32_portable(uint32_t adler, const uint8_t* p, uint64_t len);

// ---- CRC-32 by carry-less multiplication ---------------------------------
//
// A 128-bit register R holds message bits in stream order: bit k is the
// coefficient of x^(127-k) (the reflected order of gzip's CRC), so its low
// 64-bit lane H carries the higher powers and R = H x^64 + L. Moving R
// forward over D more message bits means R x^D = H x^(D+64) + L x^D, and
// modulo the generator P each power is a polynomial below degree 32. The
// carry-less product of two reflected 64-bit lanes comes out one power short
// (bit k of the product is x^(126-k)), so the lane constants are
// x^(D+63) mod P for H and x^(D-1) mod P for L; each product then has degree
// at most 63 + 31 + 1 < 128 and stays inside the register it is folded into.
// Nothing is ever reduced to 32 bits in the loop: the folded register is a
// message congruent to the data so far, so the finished register's bytes
// run through the table kernel from 0 (that computes R x^32 mod P, which is
// the CRC of the data) and the tail follows them.

// x^n mod P, reflected 32-bit (bit i is x^(31-i)).
constexpr uint32_t crc_xpow(unsigned n) {
    uint32_t v = 0x80000000u;
    for (unsigned i = 0; i < n; ++i) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    return v;
}

// A 64-bit lane holding a polynomial below degree 32 (bit i is x^(63-i)).
constexpr uint64_t crc_lane(unsigned n) { return uint64_t(crc_xpow(n)) << 32; }

// Lane constants for a fold over D bits: low lane multiplies H, high lane L.
struct FoldPair {
    uint64_t h, l;
};
constexpr FoldPair crc_fold(unsigned D) { return {crc_lane(D + 63), crc_lane(D - 1)}; }

static_assert(crc_xpow(0) == 0x80000000u && crc_xpow(1) == 0x40000000u, "reflected powers of x");
static_assert(crc_xpow(32) == 0xEDB88320u, "x^32 reduces to the generator's low terms");

__attribute__((target("pclmul,ssse3"))) inline __m128i crc_fold128(__m128i r, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x00), _mm_clmulepi64_si128(r, k, 0x11));
}

// Eight accumulators of 16 bytes, each folded over the 128 bytes of one
// round: the product latency of one chain is covered by the seven others.
__attribute__((target("pclmul,ssse3"))) inline uint32_t crc_update_pclmul(uint32_t crc, const uint8_t* p,
                                                                          uint64_t len) {
    if (len < 64) return crc_update_portable(crc, p, len);
    constexpr FoldPair f128 = crc_fold(128), f1024 = crc_fold(1024);
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(f128.l), static_cast<long long>(f128.h));
    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    // The raw register's contribution c x^(8 len) is c placed over the first
    // 32 message bits.
    const __m128i c0 = _mm_cvtsi32_si128(static_cast<int>(crc));
    __m128i x;
    if (len >= 256) {
        const __m128i k1024 = _mm_set_epi64x(static_cast<long long>(f1024.l), static_cast<long long>(f1024.h));
        __m128i a[8];
        for (int i = 0; i < 8; ++i) a[i] = load(p + 16 * i);
        a[0] = _mm_xor_si128(a[0], c0);
        p += 128;
        len -= 128;
        while (len >= 128) {
            for (int i = 0; i < 8; ++i) a[i] = _mm_xor_si128(crc_fold128(a[i], k1024), load(p + 16 * i));
            p += 128;
            len -= 128;
        }
        x = a[0];
        for (int i = 1; i < 8; ++i) x = _mm_xor_si128(crc_fold128(x, k128), a[i]);
    } else {
        x = _mm_xor_si128(load(p), c0);
        p += 16;
        len -= 16;
    }
    while (len >= 16) {
        x = _mm_xor_si128(crc_fold128(x, k128), load(p));
        p += 16;
        len -= 16;
    }
    alignas(16) uint8_t r[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(r), x);
    return crc_update_portable(crc_update_portable(0, r, 16), p, len);
}

__attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3"))) inline __m512i crc_fold512(__m512i r, __m512i k,
                                                                                                  __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(r, k, 0x00), _mm512_clmulepi64_epi128(r, k, 0x11), next,
                                     0x96);
}

// Four 64-byte accumulators (sixteen 16-byte lanes) folded over the 256
// bytes of one round, then over 64 bytes at a time; shorter inputs and the
// tail below 64 bytes go to the 16-byte kernel.
__attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3"))) inline uint32_t crc_update_vpclmul(
    uint32_t crc, const uint8_t* p, uint64_t len) {
    if (len < 512) return crc_update_pclmul(crc, p, len);
    // Whole cache lines from here on: the C heap's large blocks start 16
    // bytes into a page, and loads that straddle two lines cost a second
    // access each.
    if (const uint64_t head = (64 - (reinterpret_cast<uintptr_t>(p) & 63)) & 63) {
        crc = crc_update_portable(crc, p, head);
        p += head;
        len -= head;
    }
    constexpr FoldPair f512 = crc_fold(512), f2048 = crc_fold(2048);
    const __m512i k512 = _mm512_set_epi64(static_cast<long long>(f512.l), static_cast<long long>(f512.h),
                                          static_cast<long long>(f512.l), static_cast<long long>(f512.h),
                                          static_cast<long long>(f512.l), static_cast<long long>(f512.h),
                                          static_cast<long long>(f512.l), static_cast<long long>(f512.h));
    const __m512i k2048 = _mm512_set_epi64(static_cast<long long>(f2048.l), static_cast<long long>(f2048.h),
                                           static_cast<long long>(f2048.l), static_cast<long long>(f2048.h),
                                           static_cast<long long>(f2048.l), static_cast<long long>(f2048.h),
                                           static_cast<long long>(f2048.l), static_cast<long long>(f2048.h));
    __m512i a0 = _mm512_loadu_si512(p), a1 = _mm512_loadu_si512(p + 64), a2 = _mm512_loadu_si512(p + 128),
            a3 = _mm512_loadu_si512(p + 192);
    a0 = _mm512_xor_si512(a0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    p += 256;
    len -= 256;
    while (len >= 256) {
        a0 = crc_fold512(a0, k2048, _mm512_loadu_si512(p));
        a1 = crc_fold512(a1, k2048, _mm512_loadu_si512(p + 64));
        a2 = crc_fold512(a2, k2048, _mm512_loadu_si512(p + 128));
        a3 = crc_fold512(a3, k2048, _mm512_loadu_si512(p + 192));
        p += 256;
        len -= 256;
    }
    __m512i x = crc_fold512(crc_fold512(crc_fold512(a0, k512, a1), k512, a2), k512, a3);
    while (len >= 64) {
        x = crc_fold512(x, k512, _mm512_loadu_si512(p));
        p += 64;
        len -= 64;
    }
    alignas(64) uint8_t r[64];
    _mm512_store_si512(r, x);
    return crc_update_pclmul(crc_update_portable(0, r, 64), p, len);
}

// ---- Adler-32 by sums of absolute differences and multiply-adds ----------
//
// One kernel body, adler32_kernel.hpp, is compiled once per vector width
// (16, 32 and 64 bytes) under that width's target attribute; the operations
// it needs come from the width's record below, whose members carry the same
// target so that they inline into it.

// Units per block before the modulo: see the lane bounds in
// adler32_kernel.hpp.
constexpr uint64_t kAdlerUnits = 1024;
static_assert(4080 * kAdlerUnits * kAdlerUnits / 2 < (uint64_t(1) << 31), "vps lane bound, one unit a round");
static_assert(4080 * (kAdlerUnits / 2) * (kAdlerUnits / 2) < (uint64_t(1) << 31), "vps lane bound, two units a round");

// Weights W..1 for a vector of W bytes are the last W entries.
alignas(64) constexpr uint8_t kAdlerWeights[64] = {
    64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43,
    42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
    20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

#define DEFLUX_VEC_OPS(TARGET, V, PFX, ZERO, LOAD)                                                   \
    using Vec = V;                                                                                              \
    static constexpr uint64_t kBytes = sizeof(V);                                                               \
    __attribute__((target(TARGET), always_inline)) static inline V zero() { return ZERO(); }                     \
    __attribute__((target(TARGET), always_inline)) static inline V load(const uint8_t* p) { return LOAD(p); }   \
    __attribute__((target(TARGET), always_inline)) static inline V add(V a, V b) { return PFX##_add_epi32(a, b); } \
    __attribute__((target(TARGET), always_inline)) static inline V byte_sums(V a) {                              \
        return PFX##_sad_epu8(a, ZERO());                                                                       \
    }                                                                                                           \
    __attribute__((target(TARGET), always_inline)) static inline V weighted(V a, V w) {                          \
        return PFX##_madd_epi16(PFX##_maddubs_epi16(a, w), PFX##_set1_epi16(1));                                \
    }                                                                                                           \
    /* Lane sums in 64-bit arithmetic: the lanes together may pass 2^32. */                                     \
    __attribute__((target(TARGET), always_inline)) static inline uint64_t hsum(V v) {                            \
        uint32_t l[sizeof(V) / 4];                                                          \
        std::memcpy(l, &v, sizeof(V));                                                                          \
        uint64_t s = 0;                                                                                         \
        for (uint32_t x : l) s += x;                                                                            \
        return s;                                                                                               \
    }

#define DEFLUX_LOAD128(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#define DEFLUX_LOAD256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
#define DEFLUX_LOAD512(p) _mm512_loadu_si512(p)

struct Vec128 {
    DEFLUX_VEC_OPS("ssse3", __m128i, _mm, _mm_setzero_si128, DEFLUX_LOAD128)
};
struct Vec256 {
    DEFLUX_VEC_OPS("avx2", __m256i, _mm256, _mm256_setzero_si256, DEFLUX_LOAD256)
};
struct Vec512 {
    DEFLUX_VEC_OPS("avx512f,avx512bw", __m512i, _mm512, _mm512_setzero_si512, DEFLUX_LOAD512)
};

#undef DEFLUX_VEC_OPS
#undef DEFLUX_LOAD128
#undef DEFLUX_LOAD256
#undef DEFLUX_LOAD512

#define DEFLUX_ADLER32_NAME adler32_ssse3
#define DEFLUX_ADLER32_TARGET "ssse3"
#define DEFLUX_ADLER32_VEC Vec128
#define DEFLUX_ADLER32_TAIL adler32_portable
#include "compression/adler32_kernel.hpp"

#define DEFLUX_ADLER32_NAME adler32_avx2
#define DEFLUX_ADLER32_TARGET "avx2"
#define DEFLUX_ADLER32_VEC Vec256
#define DEFLUX_ADLER32_TAIL adler32_portable
#include "compression/adler32_kernel.hpp"

#define DEFLUX_ADLER32_NAME adler32_avx512
#define DEFLUX_ADLER32_TARGET "avx512f,avx512bw"
#define DEFLUX_ADLER32_VEC Vec512
#define DEFLUX_ADLER32_TAIL adler32_avx2
#include "compression/adler32_kernel.hpp"

}  // namespace detail
}  // namespace zlib
}  // namespace deflux

#endif  // DEFLUX_X86_SIMD
