// The thread count of this process's own pools: the OpenMP loops (image
// resampling, refinement, outputs, NIfTI conversion), the compression
// library's threads for the streams the module reads and writes, and the
// sliding window's accumulation. The resource probe sets it once per
// segmentation to the call's count (the caller's, or what the CPU budget
// allows), so that one number holds for every pool, the inference
// library's included; before any call, or after a restore, it is the CPU
// budget's.
//
// Thread safety: set on the calling thread between parallel regions;
// read from any thread.
#pragma once

namespace korv {

// From now on every pool uses `threads` (<= 0: the CPU budget again). Sets
// the OpenMP team size of the calling thread's later parallel regions.
void use_worker_threads(int threads);

// The count in force: the last use_worker_threads, else cpu_budget().cpus.
int worker_threads();

// Puts back, when it goes, the count and the OpenMP team size it found:
// a host process keeps its own setting across calls of the module.
class WorkerThreadsRestore {
public:
    WorkerThreadsRestore();
    ~WorkerThreadsRestore();
    WorkerThreadsRestore(const WorkerThreadsRestore&) = delete;
    WorkerThreadsRestore& operator=(const WorkerThreadsRestore&) = delete;

private:
    int threads_;
    int omp_threads_;
};

}  // namespace korv
