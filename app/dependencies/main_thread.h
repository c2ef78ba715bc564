#pragma once
// Getting work onto the application's main thread (the thread of the Qt
// application object), where windows, panels and the updater live.

#include <functional>
#include <optional>
#include <utility>

namespace quorvane {

/// Whether the caller runs on the application's main thread; false while no
/// application object exists.
bool isMainThread();

/// Queues `work` for the main thread and returns at once. Work queued from one
/// thread runs in the order it was queued. Dropped when no application object exists.
void postToMainThread(std::function<void()> work);

/// Runs `work` on the main thread and waits for it: at once when called there,
/// else through the event loop. Without an application object it runs on the
/// calling thread. Inside a store job that is cancelled before the main thread
/// takes the work up, it gives up and throws `kit::CancellationError`.
void runOnMainThreadAndWait(const std::function<void()>& work);

/// The same, answering the work's result.
template <class Result>
Result runOnMainThreadAndWait(const std::function<Result()>& work) {
    std::optional<Result> result;
    runOnMainThreadAndWait(std::function<void()>([&] { result.emplace(work()); }));
    return std::move(*result);
}

}  // namespace quorvane
