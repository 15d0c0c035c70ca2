// Which instructions the checksum kernels and the decoder's fast loop may
// use, decided once per process from the CPU and the operating system (a CPU
// that has AVX but runs under a kernel that does not save the wide registers
// must not use them).
//
// Levels are cumulative, each kernel picks the best one it has code for:
//   0 portable C++ (the fallback everywhere, and what DEFLUX_NO_SIMD forces)
//   1 SSSE3 + PCLMULQDQ
//   2 level 1 + AVX2, BMI1, BMI2
//   3 level 2 + AVX-512 F/BW + VPCLMULQDQ
// DEFLUX_NO_SIMD (or the older VADR_NO_SIMD) set to a non-empty value other
// than "0" forces level 0, the same rule as DEFLUX_NO_LIBZ. Every level gives the same results bit for
// bit; tests and fuzzers run each level the CPU has on the same inputs.
//
// Thread safety: the level is a function-local static, computed once under
// thread-safe initialisation.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "compression/env_switch.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DEFLUX_X86_SIMD 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace deflux {
namespace zlib {
namespace detail {

enum SimdLevel : int { kPortable = 0, kSsse3Pclmul = 1, kAvx2 = 2, kAvx512 = 3 };

// What the CPU and the operating system allow, ignoring the environment.
inline int cpu_simd_level() {
#ifdef DEFLUX_X86_SIMD
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return kPortable;
    const bool pclmul = c & (1u << 1), ssse3 = c & (1u << 9), osxsave = c & (1u << 27), avx = c & (1u << 28);
    if (!pclmul || !ssse3) return kPortable;
    if (!osxsave || !avx) return kSsse3Pclmul;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    if ((lo & 0x6) != 0x6) return kSsse3Pclmul;  // XMM and YMM state
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    if (!__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) return kSsse3Pclmul;
    // AVX2 with BMI1 and BMI2 (the decoder's shifts and masks by a count).
    if (!(b7 & (1u << 5)) || !(b7 & (1u << 3)) || !(b7 & (1u << 8))) return kSsse3Pclmul;
    const bool avx512 = (b7 & (1u << 16)) && (b7 & (1u << 30));  // F, BW
    const bool vpclmul = c7 & (1u << 10);
    if (avx512 && vpclmul && (lo & 0xE6) == 0xE6) return kAvx512;  // opmask and ZMM state too
    return kAvx2;
#else
    return kPortable;
#endif
}

inline bool simd_forbidden() { return env_switch_on("DEFLUX_NO_SIMD", "VADR_NO_SIMD"); }

// The level every dispatching kernel uses.
inline int simd_level() {
    static const int level = simd_forbidden() ? kPortable : cpu_simd_level();
    return level;
}

}  // namespace detail
}  // namespace zlib
}  // namespace deflux
