#pragma once
// The one pool of threads kit/nn's CPU kernels run on: OpenMP's team of the
// calling thread, the same threads oneDNN's products run on (kit/nn/onednn.h).
//
// A parallelFor runs on blasThreadCount() threads, the caller included. Kernels
// and oneDNN's products take turns on MLX's CPU stream, so the team is never busy
// with both; after a product its threads are still awake for the next kernel.
// While OpenBLAS runs a product (its own threads) the team sleeps or spins
// briefly. A parallelFor issued from inside a job, or while another thread's job
// holds the pool, runs on the calling thread alone: jobs never nest or oversubscribe.
// In a ThreadSanitizer build the ranges run on plain threads started for each job
// instead of OpenMP's team, whose fork and join the sanitizer cannot see.

#include <cstdint>
#include <functional>

namespace kit::nn {

/// Runs body(begin, end) over consecutive ranges covering [0, count), each at most
/// `grain` long, on the pool's threads and the caller's; returns once all are done.
/// The first exception a range throws is rethrown here.
void parallelFor(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body);

/// Threads a parallelFor runs on (the caller included).
int poolThreadCount();

/// Whether the calling thread is running a range of a parallelFor.
bool insidePoolJob();

/// Within this scope every BLAS product runs on the thread that calls it, so the
/// pool's threads may each run their own small products side by side.
class SingleThreadedBlas {
public:
    SingleThreadedBlas();
    ~SingleThreadedBlas();
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
};

}  // namespace kit::nn
