/*
 * Collects posted tasks under a mutex and runs them one at a time, in posting order, on whichever
 * thread calls runNext, directly or through runPending or runUntil.
 */
#include "kit/store/main_queue.h"

#include <algorithm>

namespace kit::store {

Executor MainQueue::executor() {
    return [this](std::function<void()> task) { post(std::move(task)); };
}

void MainQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    posted_.notify_all();
}

std::size_t MainQueue::runPending() {
    std::size_t count = 0;
    while (runNext(std::chrono::milliseconds(0))) ++count;
    return count;
}

bool MainQueue::runNext(std::chrono::milliseconds timeout) {
    std::function<void()> task;
    {
        std::unique_lock lock(mutex_);
        if (!posted_.wait_for(lock, timeout, [this] { return !tasks_.empty(); })) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    // Runs after the lock is released, so the task can itself post; the mutex is not recursive.
    task();
    return true;
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The cast truncates, so less than 1 ms left counts as zero; queued tasks then still run
        // before `done` decides the result.
        if (left.count() <= 0) {
            runPending();
            return done();
        }
        // Short waits: `done` may also turn true on another thread.
        runNext(std::min(left, std::chrono::milliseconds(5)));
    }
    return true;
}

}  // namespace kit::store
