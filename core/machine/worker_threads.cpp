/*
 * Keeps one process-wide count beside OpenMP's own team size, with 0 meaning the CPU budget,
 * measured again at each read.
 */
#include "core/machine/worker_threads.h"

#include <omp.h>

#include <atomic>

#include "core/machine/cpu_budget.h"

namespace korv {
namespace {

std::atomic<int> g_worker_threads{0};  // 0: the CPU budget's

}  // namespace

void use_worker_threads(int threads) {
    g_worker_threads.store(threads > 0 ? threads : 0);
    omp_set_num_threads(worker_threads());
}

int worker_threads() {
    const int set = g_worker_threads.load();
    return set > 0 ? set : cpu_budget().cpus;
}

WorkerThreadsRestore::WorkerThreadsRestore()
    : threads_(g_worker_threads.load()), omp_threads_(omp_get_max_threads()) {}

WorkerThreadsRestore::~WorkerThreadsRestore() {
    // The raw value goes back, so a 0 keeps following the budget.
    g_worker_threads.store(threads_);
    omp_set_num_threads(omp_threads_);
}

}  // namespace korv
