// Transparent huge pages for large buffers, asked for before first touch.
// On virtual machines a 4 KiB page fault costs microseconds, so filling a
// fresh volume of tens of megabytes can cost more than the work done on it;
// where the system leaves huge pages to the program's request ("madvise"
// mode) this advice removes most of those faults. Only whole 2 MiB pages
// inside the buffer are advised. It is a hint: a refusal changes nothing but
// speed, and no result depends on it.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace korv {

inline void advise_huge_pages(const void* p, size_t nbytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + nbytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)nbytes;
#endif
}

}  // namespace korv
