#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/nn/thread_pool.h"

namespace kit::nn {
namespace {

// Every index is visited once, by ranges no longer than the grain, and the ranges
// run on several threads (in the sanitizer build too, where they are plain threads).
TEST(NnThreadPoolTest, RangesCoverTheCountOnceOnSeveralThreads) {
    if (poolThreadCount() < 2) GTEST_SKIP() << "one thread only";
    constexpr std::int64_t count = 1000, grain = 7;
    std::vector<std::atomic<int>> visits(count);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<bool> overlong{false}, outsideJob{false};
    parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
        if (end - begin > grain || begin >= end) overlong = true;
        if (!insidePoolJob()) outsideJob = true;
        for (auto i = begin; i < end; ++i) visits[std::size_t(i)]++;
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        // Long enough that every thread of the job takes a range.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    for (std::int64_t i = 0; i < count; ++i) ASSERT_EQ(visits[std::size_t(i)].load(), 1) << "index " << i;
    EXPECT_FALSE(overlong);
    EXPECT_FALSE(outsideJob);
    EXPECT_FALSE(insidePoolJob());
    EXPECT_GE(threads.size(), 2u);
}

// A job started from inside a range runs on that range's thread, and the first
// exception of a range reaches the caller.
TEST(NnThreadPoolTest, NestedJobsStayOnTheirThreadAndErrorsReachTheCaller) {
    std::atomic<bool> nestedElsewhere{false};
    parallelFor(64, 1, [&](std::int64_t, std::int64_t) {
        auto outer = std::this_thread::get_id();
        parallelFor(16, 1, [&](std::int64_t, std::int64_t) {
            if (std::this_thread::get_id() != outer) nestedElsewhere = true;
        });
    });
    EXPECT_FALSE(nestedElsewhere);

    EXPECT_THROW(parallelFor(100, 1,
                             [](std::int64_t begin, std::int64_t) {
                                 if (begin == 42) throw std::runtime_error("range 42");
                             }),
                 std::runtime_error);
    // The pool is free again afterwards.
    std::atomic<std::int64_t> sum{0};
    parallelFor(100, 10, [&](std::int64_t begin, std::int64_t end) { sum += end - begin; });
    EXPECT_EQ(sum.load(), 100);
}

// Ranges running at the same time never share their PerThread memory, also a job
// nested in a range, whose memory is its own; outside a job the slot is 0.
TEST(NnThreadPoolTest, EachRunningRangeHasItsOwnWorkingMemory) {
    constexpr std::size_t kValues = 100;
    const PerThread<std::int64_t> memory{kValues};
    std::atomic<bool> shared{false}, slotOutOfRange{false};
    auto fillAndCheck = [&](const PerThread<std::int64_t>& buffers, std::int64_t id) {
        std::int64_t* mine = buffers.mine();
        std::fill(mine, mine + kValues, id);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (std::size_t i = 0; i < kValues; ++i)
            if (mine[i] != id) shared = true;
    };
    parallelFor(400, 1, [&](std::int64_t begin, std::int64_t) {
        if (poolSlot() < 0 || poolSlot() >= poolThreadCount()) slotOutOfRange = true;
        fillAndCheck(memory, begin);
        if (begin % 50 == 0) {
            const PerThread<std::int64_t> nested{kValues};
            parallelFor(4, 1, [&](std::int64_t inner, std::int64_t) { fillAndCheck(nested, 1000 + inner); });
            fillAndCheck(memory, begin);
        }
    });
    EXPECT_FALSE(shared);
    EXPECT_FALSE(slotOutOfRange);
    EXPECT_EQ(poolSlot(), 0);
    EXPECT_FALSE(insidePoolJob());
}

}  // namespace
}  // namespace kit::nn
