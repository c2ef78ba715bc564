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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "kit/nn/scratch.h"

namespace kit::nn {

/// Runs body(begin, end) over consecutive ranges covering [0, count), each at most
/// `grain` long, on the pool's threads and the caller's; returns once all are done.
/// The first exception a range throws is rethrown here.
void parallelFor(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body);

/// Threads a parallelFor runs on (the caller included).
int poolThreadCount();

/// Whether the calling thread is running a range of a parallelFor.
bool insidePoolJob();

/// The calling thread's place in the parallelFor whose range it runs: from 0 to one
/// less than the threads the job runs on; 0 outside a job.
int poolSlot();

/// Working memory for one call's parallelFor: `count` elements of T for each thread
/// the job can run on, from kit/nn's scratch pool. A range takes its own thread's
/// share with mine(). Nothing is left with the pool's threads when the call ends
/// (those threads are OpenMP's, and may end whenever the thread that started them does).
/// The memory is not cleared: a range writes what it reads.
template <class T>
class PerThread {
    static_assert(64 % sizeof(T) == 0);

public:
    explicit PerThread(std::size_t count)
        : slots_(poolThreadCount()),
          stride_((count * sizeof(T) + 63) / 64 * 64 / sizeof(T)),  // no two threads share a cache line
          base_(static_cast<T*>(scratch_.reserve(std::max<std::size_t>(1, stride_ * std::size_t(slots_)) * sizeof(T)))) {}

    /// The calling thread's `count` elements.
    T* mine() const {
        const int slot = poolSlot();
        if (slot >= slots_) throw std::logic_error("kit::nn::PerThread: more threads than when it was made");
        return base_ + std::size_t(slot) * stride_;
    }

private:
    Scratch scratch_;
    int slots_;
    std::size_t stride_;
    T* base_;
};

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
