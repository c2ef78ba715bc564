#include "kit/nn/thread_pool.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/nn/compute.h"

extern "C" {
void openblas_set_num_threads(int threads);
}

namespace kit::nn {

namespace {

thread_local bool insideJob = false;
thread_local int slot = 0;

// ThreadSanitizer cannot see OpenMP's fork and join (libgomp is not built with
// it), so under it each job runs on plain threads started for it and joined
// before it returns: the ranges still run side by side, and every hand-over
// between them is one the sanitizer sees.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPlainThreads = true;
#else
constexpr bool kPlainThreads = false;
#endif

std::mutex poolMutex;  // held while a job runs

}  // namespace

int poolThreadCount() { return std::max(1, blasThreadCount()); }

bool insidePoolJob() { return insideJob; }

int poolSlot() { return slot; }

void parallelFor(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(1, grain);
    const std::int64_t ranges = (count + grain - 1) / grain;
    const int threads = int(std::min<std::int64_t>(poolThreadCount(), ranges));
    std::unique_lock lock(poolMutex, std::defer_lock);
    if (threads == 1 || insideJob || omp_in_parallel() || !lock.try_lock()) {
        for (std::int64_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
        return;
    }
    std::atomic<std::int64_t> next{0};
    std::exception_ptr error;
    std::mutex errorMutex;
    // Each thread takes the next range until none is left.
    auto work = [&](int index) {
        insideJob = true;
        slot = index;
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
        slot = 0;
    };
    if constexpr (kPlainThreads) {
        std::vector<std::thread> helpers;
        helpers.reserve(std::size_t(threads - 1));
        for (int i = 1; i < threads; ++i) helpers.emplace_back(work, i);
        work(0);
        for (auto& helper : helpers) helper.join();
    } else {
        // OpenMP's team of the calling thread: the threads oneDNN's products run on.
#pragma omp parallel num_threads(threads)
        work(omp_get_thread_num());
    }
    if (error) std::rethrow_exception(error);
}

SingleThreadedBlas::SingleThreadedBlas() { openblas_set_num_threads(1); }

SingleThreadedBlas::~SingleThreadedBlas() { openblas_set_num_threads(blasThreadCount()); }

}  // namespace kit::nn
