#pragma once
// Calling a client the way an effect does: from a worker thread, while the main
// thread keeps running its events (dialogs, queued hops).

#include <chrono>
#include <future>
#include <utility>

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

namespace quorvane::testing {

/// Runs `work` on a new thread and serves the main thread's events until it has
/// answered (at most ten seconds), then runs what it left queued. Answers its result.
template <class Work>
auto callOffMainThread(Work work) {
    auto answer = std::async(std::launch::async, std::move(work));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10'000));
    auto result = answer.get();
    QCoreApplication::processEvents();
    return result;
}

}  // namespace quorvane::testing
