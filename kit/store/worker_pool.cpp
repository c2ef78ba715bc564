/*
 * Hands queued tasks to threads waiting on one condition variable. `mutex_` guards the queue, the
 * idle count and the stop flag; `work` releases it only to wait or to run a task.
 */
#include "kit/store/worker_pool.h"

namespace kit::store {

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wakeUp_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // A notified thread still counts as idle until it retakes the lock, so idle threads are
    // weighed against queued tasks: one idle thread and two tasks start another thread.
    if (idle_ < tasks_.size()) {
        threads_.emplace_back([this] { work(); });
    }
    wakeUp_.notify_one();
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        wakeUp_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) return;  // stopping, nothing left to run
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked so that other threads can take tasks meanwhile and the task itself may call
        // `submit`.
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace kit::store
