#pragma once
// `WorkerPool`: the threads on which a store runs its jobs.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kit::store {

/// Grows by one thread whenever a task arrives and no thread is idle, so a job that
/// blocks for a long time (a generation, a wait on a dialog) never holds up another.
/// Idle threads are kept for later tasks. The destructor runs what is queued and
/// joins every thread.
class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);
    std::size_t threadCount() const;

private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wakeUp_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace kit::store
