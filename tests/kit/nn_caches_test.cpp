// The bounded bookkeeping of kit/nn's kernels: plan caches keep the most recently
// used plans only, scratch memory goes back to the system after a request, and
// the denoising steps reuse their activations' memory without faulting it in again.

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Page faults of this process so far.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Faults taken to allocate, write and free a 40 MiB buffer (an activation of a
// 512×512 step; above the size the C library maps afresh by default).
long faultsOfAFreshActivation() {
    constexpr std::size_t kBytes = std::size_t(40) << 20;
    const long before = minorFaults();
    void* buffer = std::malloc(kBytes);
    std::memset(buffer, 1, kBytes);
    asm volatile("" : : "r"(buffer) : "memory");  // the writes happen
    std::free(buffer);
    return minorFaults() - before;
}

TEST(NnHeldBuffers, AStepsActivationsAreReusedWithoutFaultingInAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_"))
        GTEST_SKIP() << "the C library's thresholds were chosen for this run";
    constexpr long kPages = (40 << 20) / 4096;
    EXPECT_GT(faultsOfAFreshActivation(), kPages / 2) << "mapped afresh: every page faults in";
    {
        nn::HeldBuffers steps;
        faultsOfAFreshActivation();  // the first step's
        EXPECT_LT(faultsOfAFreshActivation(), kPages / 10) << "the next step's reuse the memory";
        {
            nn::HeldBuffers nested;
        }
        EXPECT_LT(faultsOfAFreshActivation(), kPages / 10) << "held until the last holder goes";
    }
    EXPECT_GT(faultsOfAFreshActivation(), kPages / 2) << "given back after the steps";
}

}  // namespace
