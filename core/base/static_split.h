// Contiguous static split of a loop over OpenMP threads: with n iterations
// and t threads, thread k takes n div t iterations and the first n mod t
// threads one more. Example: n 10, t 4 gives [0,3) [3,6) [6,8) [8,10).
// Every iteration belongs to exactly one thread, so loops that write only
// their own iterations need no locks, and results do not depend on t.
#pragma once

#include <algorithm>
#include <cstdint>

#include <omp.h>

namespace korv {

struct Block {
    int64_t begin;
    int64_t end;
};

inline Block static_block(int64_t n, int64_t t, int64_t k) {
    const int64_t q = n / t;
    const int64_t r = n % t;
    const int64_t begin = k * q + std::min(k, r);
    return {begin, begin + q + (k < r ? 1 : 0)};
}

// Runs body(begin, end) on every thread of one OpenMP team of the runtime's
// default size, each on its own block of [0, n).
template <class Body>
void parallel_blocks(int64_t n, const Body& body) {
#pragma omp parallel
    {
        const Block b = static_block(n, omp_get_num_threads(), omp_get_thread_num());
        if (b.begin < b.end) body(b.begin, b.end);
    }
}

}  // namespace korv
