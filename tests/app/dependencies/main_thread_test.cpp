// The blocking hop from a store's job to the main thread, while the main thread is
// busy destroying that store: the hop must give up instead of deadlocking.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <variant>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "app/dependencies/main_thread.h"
#include "kit/store/main_queue.h"
#include "kit/store/store.h"

namespace quorvane {
namespace {

struct Start {
    bool operator==(const Start&) const = default;
};
using Action = std::variant<Start>;
using Store = kit::store::Store<int, Action>;

TEST(MainThreadHopTest, DestroyingTheStoreWhileAJobWaitsForTheMainThreadDoesNotDeadlock) {
    kit::store::MainQueue queue;
    std::atomic<bool> waiting = false;
    std::atomic<bool> workRan = false;
    auto store = std::make_unique<Store>(
        0,
        [&](int&, const Action&) {
            return kit::store::Effect<Action>::run([&](const kit::store::Sender<Action>&) {
                waiting = true;
                runOnMainThreadAndWait([&] { workRan = true; });
            });
        },
        queue.executor());
    store->send(Start{});
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well inside the wait

    // The main thread (this one) is not running its event loop while the store goes,
    // as at quit; destroy it elsewhere so that a deadlock fails the test instead of hanging it.
    auto destroyed = std::async(std::launch::async, [&] { store.reset(); });
    const bool finished = destroyed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the store's destructor waited for a job stuck on the main thread";
    while (destroyed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        QCoreApplication::processEvents();  // let a stuck hop through, so the test ends
    }
    QCoreApplication::processEvents();  // the abandoned work is dropped when it comes up
    EXPECT_FALSE(workRan);
}

TEST(MainThreadHopTest, RunsTheWorkAndAnswersItsResultFromAnotherThread) {
    auto answer = std::async(std::launch::async, [] { return runOnMainThreadAndWait<int>([] { return 42; }); });
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(answer.get(), 42);
}

}  // namespace
}  // namespace quorvane
