// parallel_for: run n independent tasks on up to `threads` threads.
//
// The calling thread works as one of the workers; the others are started per
// call and joined before returning. Tasks are handed out one index at a time
// through an atomic counter, so fast workers take more of them. A task that
// returns false or throws clears the shared result flag; the worker goes on
// with the next index and no exception escapes a worker thread. With one
// thread the tasks run in index order on the calling thread and an exception
// propagates to the caller.
//
// Thread safety: no shared state between calls; tasks must write disjoint
// data.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace deflux {
namespace zlib {

namespace detail {

// The automatic thread count (a count below 1): the CPUs of the calling
// thread's affinity mask, which taskset, cpusets and SLURM's binding
// narrow; the machine's hardware threads where the mask cannot be read.
// A CPU quota is not seen here: callers that know of one pass their count
// (the library's options carry it; DEFLUX_THREADS is read by callers).
inline int hardware_threads() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0) return CPU_COUNT(&mask);
    unsigned hc = std::thread::hardware_concurrency();
    return hc == 0 ? 1 : static_cast<int>(hc);
}

template <class Task>
inline bool run_task(Task& task, uint64_t i) {
    if constexpr (std::is_same_v<decltype(task(i)), void>) {
        task(i);
        return true;
    } else {
        return static_cast<bool>(task(i));
    }
}

}  // namespace detail

template <class Task>
inline bool parallel_for(uint64_t n, int threads, Task&& task) {
    if (threads < 1) threads = detail::hardware_threads();
    uint64_t t = n < static_cast<uint64_t>(threads) ? n : static_cast<uint64_t>(threads);
    if (t <= 1) {
        bool ok = true;
        for (uint64_t i = 0; i < n; ++i)
            if (!detail::run_task(task, i)) ok = false;
        return ok;
    }
    std::atomic<uint64_t> counter{0};
    std::atomic<bool> ok{true};
    auto worker = [&]() {
        for (;;) {
            uint64_t i = counter.fetch_add(1);
            if (i >= n) break;
            try {
                if (!detail::run_task(task, i)) ok.store(false);
            } catch (...) {
                ok.store(false);
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(t - 1));
    try {
        for (uint64_t k = 0; k + 1 < t; ++k) pool.emplace_back(worker);
    } catch (...) {
        // Could not start another thread: the ones running and this thread
        // still drain the counter.
    }
    worker();
    for (auto& th : pool) th.join();
    return ok.load();
}

}  // namespace zlib
}  // namespace deflux
