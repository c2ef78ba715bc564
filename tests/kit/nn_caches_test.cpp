// The bounded bookkeeping of kit/nn's kernels: plan caches keep the most recently
// used plans only, and scratch memory goes back to the system after a request.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "kit/nn/plan_cache.h"
#include "kit/nn/scratch.h"

namespace nn = kit::nn;

namespace {

TEST(NnPlanCache, KeepsTheMostRecentlyUsedPlansOnly) {
    nn::PlanCache<int, std::string> cache(2);
    int made = 0;
    auto get = [&](int key) {
        return cache.get(key, [&] { return "plan " + std::to_string(key) + " #" + std::to_string(++made); });
    };
    EXPECT_EQ(get(1), "plan 1 #1");
    EXPECT_EQ(get(2), "plan 2 #2");
    EXPECT_EQ(get(1), "plan 1 #1") << "kept";
    EXPECT_EQ(get(3), "plan 3 #3") << "the least recently used (2) goes";
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(get(1), "plan 1 #1");
    EXPECT_EQ(get(2), "plan 2 #4") << "made again";
}

TEST(NnScratch, ReusesGivenBackBuffersAndFreesIdleOnesOnRelease) {
    nn::releaseScratch();
    const auto base = nn::scratchBytes();
    void* first = nullptr;
    {
        nn::Scratch a;
        first = a.reserve(1 << 20);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
        EXPECT_EQ(nn::scratchBytes(), base + (1 << 20));
    }
    EXPECT_EQ(nn::scratchBytes(), base + (1 << 20)) << "kept idle for the next call";
    {
        nn::Scratch b;
        EXPECT_EQ(b.reserve(1000), first) << "a smaller need reuses the idle buffer";
        nn::releaseScratch();
        EXPECT_EQ(nn::scratchBytes(), base + (1 << 20)) << "a held buffer stays";
    }
    nn::releaseScratch();
    EXPECT_EQ(nn::scratchBytes(), base) << "given back after the request";
}

}  // namespace
