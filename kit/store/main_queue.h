#pragma once
// `Executor`: how a store hops back to its main thread; `MainQueue`: a hand-run one.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kit::store {

/// Runs a task on the main thread, later; callable from any thread. The application
/// posts to its Qt event loop:
///   [](std::function<void()> task) { QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection); }
using Executor = std::function<void(std::function<void()>)>;

/// A main thread run by hand (tests): tasks wait in order until the owning thread runs
/// them. Must outlive the stores that post to it.
class MainQueue {
public:
    /// An executor that posts into this queue.
    Executor executor();
    void post(std::function<void()> task);

    /// Runs every task queued, including those the tasks post; returns how many ran.
    std::size_t runPending();
    /// Waits up to `timeout` for a task and runs it; false when none came.
    bool runNext(std::chrono::milliseconds timeout);
    /// Runs tasks as they come until `done()` holds; false when `timeout` passed first.
    /// `done` may depend on other threads: it is checked at least every few milliseconds.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace kit::store
