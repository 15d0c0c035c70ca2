// Byte buffer and the small value types of the compression library.
//
// Buffer owns its bytes through the C heap (realloc to grow, free to release)
// so that decoders and encoders can hand storage around without copying.
// Two growth rules exist and they differ on purpose:
//   reserve(n)  exact: capacity becomes n when it was smaller, nothing else;
//   append(k)   geometric: capacity becomes max(size + k, 2 * capacity, 4096).
// A failed reallocation throws std::bad_alloc and leaves the old storage and
// contents untouched. Buffers are movable, not copyable.
//
// Thread safety: a Buffer is a plain value; different buffers may be used on
// different threads at once.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace deflux {
namespace zlib {

namespace detail {

// Large buffers are filled once and read once; on Linux, first-touch page
// faults of 4 KiB pages can cost more than decoding into them, so the whole
// 2 MiB pages inside [p, p + n) are offered as huge pages (a hint only: the
// call may do nothing, and nothing depends on it).
inline void advise_huge_pages(const void* p, uint64_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uint64_t kHuge = uint64_t(1) << 21;
    const uint64_t lo = (reinterpret_cast<uint64_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uint64_t hi = (reinterpret_cast<uint64_t>(p) + n) & ~(kHuge - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), static_cast<size_t>(hi - lo), MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace detail


struct Buffer {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t capacity = 0;

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept : data(other.data), size(other.size), capacity(other.capacity) {
        other.data = nullptr;
        other.size = other.capacity = 0;
    }
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            std::free(data);
            data = other.data;
            size = other.size;
            capacity = other.capacity;
            other.data = nullptr;
            other.size = other.capacity = 0;
        }
        return *this;
    }
    ~Buffer() { std::free(data); }

    // Exact reservation: capacity becomes exactly n when it is smaller.
    void reserve(uint64_t n) {
        if (capacity >= n) return;
        if (n > SIZE_MAX) throw std::bad_alloc();
        void* p = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        // A first large allocation starts on a 2 MiB boundary, so that the
        // huge-page advice covers all of it rather than leaving up to 4 MiB
        // of small pages at its ends. Still C heap: realloc and free apply.
        const uint64_t kHuge = uint64_t(1) << 21;
        if (!data && n >= 2 * kHuge && posix_memalign(&p, static_cast<size_t>(kHuge), static_cast<size_t>(n)) != 0)
            p = nullptr;
#endif
        if (!p) p = std::realloc(data, static_cast<size_t>(n));
        if (!p) throw std::bad_alloc();
        data = static_cast<uint8_t*>(p);
        capacity = n;
        advise_huge_pages();
    }

    void advise_huge_pages() {
        if (capacity >= (uint64_t(1) << 22)) detail::advise_huge_pages(data, capacity);
    }

    // Append growth: room for k more bytes, growing geometrically.
    void grow_for(uint64_t k) {
        uint64_t need = size + k;
        if (need < size) throw std::bad_alloc();
        if (capacity >= need) return;
        uint64_t cap = need;
        if (2 * capacity > cap) cap = 2 * capacity;
        if (cap < 4096) cap = 4096;
        reserve(cap);
    }

    void append(const void* src, uint64_t k) {
        if (k == 0) return;
        grow_for(k);
        std::memcpy(data + size, src, static_cast<size_t>(k));
        size += k;
    }

    void push(uint8_t b) {
        grow_for(1);
        data[size++] = b;
    }

    // Frees the storage and returns to the empty state.
    void release() {
        std::free(data);
        data = nullptr;
        size = capacity = 0;
    }
};

// Framing of a compressed stream.
enum Format : int32_t {
    zlib = 0,  // 2-byte header, DEFLATE data, big-endian Adler-32 trailer
    gzip = 1,  // gzip members, each with CRC-32 and length trailer
    raw = 2,   // bare DEFLATE data
};

// Which DEFLATE implementation does the work.
enum Coder : int32_t {
    automatic = 0,  // system zlib when it loads and DEFLUX_NO_LIBZ allows it
    builtin = 1,    // always the library's own coder
    system = 2,     // inside the inflate machinery: the system zlib
};

// Parameters of the parallel compressor.
struct Options {
    int32_t level = 6;        // clamped to 0..9; 0 stores
    uint64_t chunk_size = 0;  // input bytes per independent chunk; 0 means 4 MiB, capped at 1 GiB
    int32_t threads = 0;      // below 1: hardware concurrency
    Coder coder = automatic;
    bool chunk_index = false; // gzip: index the chunks in the header, for a decoder that places them in parallel
};

}  // namespace zlib
}  // namespace deflux
