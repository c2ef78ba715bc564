#include "kit/nn/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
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

class Pool {
public:
    explicit Pool(int threads) {
        for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }

    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& w : workers_) w.join();
    }

    int threads() const { return int(workers_.size()) + 1; }

    void run(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body) {
        {
            std::lock_guard lock(mutex_);
            body_ = &body;
            count_ = count;
            grain_ = grain;
            next_.store(0);
            error_ = nullptr;
            busy_ = int(workers_.size());
            ++generation_;
        }
        wake_.notify_all();
        drain();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        body_ = nullptr;
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    void work() {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
            }
            drain();
            std::lock_guard lock(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }

    // Claims ranges until none is left.
    void drain() {
        insideJob = true;
        for (;;) {
            std::int64_t begin = next_.fetch_add(grain_);
            if (begin >= count_) break;
            try {
                (*body_)(begin, std::min(count_, begin + grain_));
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!error_) error_ = std::current_exception();
                next_.store(count_);
            }
        }
        insideJob = false;
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    int busy_ = 0;
    const std::function<void(std::int64_t, std::int64_t)>* body_ = nullptr;
    std::int64_t count_ = 0, grain_ = 1;
    std::atomic<std::int64_t> next_{0};
    std::exception_ptr error_;
};

std::mutex poolMutex;  // held while a job runs, and while the pool is rebuilt
std::unique_ptr<Pool> pool;

}  // namespace

int poolThreadCount() { return std::max(1, blasThreadCount()); }

bool insidePoolJob() { return insideJob; }

void parallelFor(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(1, grain);
    std::unique_lock lock(poolMutex, std::defer_lock);
    if (count <= grain || insideJob || !lock.try_lock() || poolThreadCount() == 1) {
        for (std::int64_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
        return;
    }
    if (!pool || pool->threads() != poolThreadCount()) {
        pool.reset();
        pool = std::make_unique<Pool>(poolThreadCount());
    }
    pool->run(count, grain, body);
}

SingleThreadedBlas::SingleThreadedBlas() { openblas_set_num_threads(1); }

SingleThreadedBlas::~SingleThreadedBlas() { openblas_set_num_threads(blasThreadCount()); }

}  // namespace kit::nn
