// Brings in the pages of a fresh buffer on every thread of an OpenMP team,
// each its own 2 MiB-aligned chunks, before the single-threaded fill that
// std::vector gives it. A fresh page is cleared by the kernel at its first
// touch: on one thread that clearing is bound by one core (hundreds of
// megabytes of scores cost the first run of the networks 0.7 s on two
// cores of a loaded node), on a team it is shared out, and the fill that
// follows runs over resident memory. Advise huge pages first: the chunks
// then fault whole huge pages, no two threads the same. Without
// MADV_POPULATE_WRITE (older kernels) it does nothing; no result depends
// on it.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/huge_pages.h"

#include "core/base/static_split.h"

namespace korv {

// Buffers smaller than this are left to the fill: a team costs more.
constexpr size_t kFreshPagesParallelBytes = size_t(8) << 20;

inline void populate_fresh_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (bytes < kFreshPagesParallelBytes) return;
    constexpr uintptr_t kPage = 4096, kChunk = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
    if (end <= begin) return;
    const uintptr_t base = begin & ~(kChunk - 1);
    const int64_t chunks = static_cast<int64_t>((end - base + kChunk - 1) / kChunk);
    parallel_blocks(chunks, [&](int64_t c_begin, int64_t c_end) {
        const uintptr_t lo = std::max(begin, base + static_cast<uintptr_t>(c_begin) * kChunk);
        const uintptr_t hi = std::min(end, base + static_cast<uintptr_t>(c_end) * kChunk);
        if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
    });
#else
    (void)data;
    (void)bytes;
#endif
}

// `v` resized to n value-initialised elements; storage it must take anew
// is advised and its pages brought in by the team first.
template <class T>
void resize_fresh(std::vector<T>& v, size_t n) {
    if (v.capacity() < n) {
        std::vector<T> fresh;
        fresh.reserve(n);
        advise_huge_pages(fresh.data(), n * sizeof(T));
        populate_fresh_pages(fresh.data(), n * sizeof(T));
        fresh.swap(v);
    }
    v.resize(n);
}

}  // namespace korv
