#include "kit/nn/thread_pool.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "kit/nn/compute.h"

extern "C" {
void openblas_set_num_threads(int threads);
}

namespace kit::nn {

namespace {

thread_local bool insideJob = false;

// ThreadSanitizer cannot see OpenMP's synchronisation (libgomp is not built with
// it), so under it the ranges run on the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSerialOnly = true;
#else
constexpr bool kSerialOnly = false;
#endif

std::mutex poolMutex;  // held while a job runs

}  // namespace

int poolThreadCount() { return std::max(1, blasThreadCount()); }

bool insidePoolJob() { return insideJob; }

void parallelFor(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(1, grain);
    const std::int64_t ranges = (count + grain - 1) / grain;
    const int threads = int(std::min<std::int64_t>(poolThreadCount(), ranges));
    std::unique_lock lock(poolMutex, std::defer_lock);
    if (kSerialOnly || threads == 1 || insideJob || omp_in_parallel() || !lock.try_lock()) {
        for (std::int64_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
        return;
    }
    std::atomic<std::int64_t> next{0};
    std::exception_ptr error;
    std::mutex errorMutex;
    // OpenMP's team of the calling thread: the threads oneDNN's products run on.
#pragma omp parallel num_threads(threads)
    {
        insideJob = true;
        for (;;) {
            std::int64_t begin = next.fetch_add(grain);
            if (begin >= count) break;
            try {
                body(begin, std::min(count, begin + grain));
            } catch (...) {
                std::lock_guard errorLock(errorMutex);
                if (!error) error = std::current_exception();
                next.store(count);
            }
        }
        insideJob = false;
    }
    if (error) std::rethrow_exception(error);
}

SingleThreadedBlas::SingleThreadedBlas() { openblas_set_num_threads(1); }

SingleThreadedBlas::~SingleThreadedBlas() { openblas_set_num_threads(blasThreadCount()); }

}  // namespace kit::nn
