/*
 * Checks how a byte count of memory turns into whole gigabytes, a recommended model, yes-or-no
 * answers per model and the summary text. Nearly all calls pass the memory size in, so the results
 * do not depend on the machine; the last test alone reads the real figure.
 */
#include <gtest/gtest.h>

#include "core/models/model_variant.h"
#include "core/utils/system_info.h"

using namespace quorvane;

namespace {
// The cast makes the constant 64 bits wide; 128 * GiB is 2^37 and would not fit in 32.
constexpr std::uint64_t GiB = std::uint64_t(1) << 30;
}

TEST(SystemInfoTest, RecommendationAndRunnableModels) {
    struct Case {
        const char* name;
        std::uint64_t memory;
        std::int64_t total, available;
        ModelVariant recommended;
        bool eightBit, full;
    };
    // Totals round down, and the available amount is half the total, rounded down again: 15.9 GiB
    // gives 15 and then 7. The limits are inclusive, 16 for the 8-bit models and 32 for the full
    // ones, so a single byte less than 32 GiB counts as 31 and rules the full models out. Below 16
    // the 8-bit model is still recommended, although canRunModel denies it.
    const Case cases[] = {
        {"8 GiB", 8 * GiB, 8, 4, ModelVariant::quantized8bit, false, false},
        {"15.9 GiB", 15 * GiB + 9 * GiB / 10, 15, 7, ModelVariant::quantized8bit, false, false},
        {"16 GiB", 16 * GiB, 16, 8, ModelVariant::quantized8bit, true, false},
        {"24 GiB", 24 * GiB, 24, 12, ModelVariant::quantized8bit, true, false},
        {"32 GiB less one byte", 32 * GiB - 1, 31, 15, ModelVariant::quantized8bit, true, false},
        {"32 GiB", 32 * GiB, 32, 16, ModelVariant::full, true, true},
        {"128 GiB", 128 * GiB, 128, 64, ModelVariant::full, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SystemInfo::totalRAMGB(c.memory), c.total);
        EXPECT_EQ(SystemInfo::availableRAMGB(c.memory), c.available);
        EXPECT_EQ(SystemInfo::recommendedModelVariant(c.memory), c.recommended);
        EXPECT_EQ(SystemInfo::canRunModel(ModelVariant::quantized8bit, c.memory), c.eightBit);
        EXPECT_EQ(SystemInfo::canRunModel(ModelVariant::baseQuantized8bit, c.memory), c.eightBit);
        EXPECT_EQ(SystemInfo::canRunModel(ModelVariant::full, c.memory), c.full);
        EXPECT_EQ(SystemInfo::canRunModel(ModelVariant::baseFull, c.memory), c.full);
    }
}

TEST(SystemInfoTest, Summary) {
    EXPECT_EQ(SystemInfo::summary(8 * GiB),
              "System Information:\n"
              "  Total RAM: 8 GB\n"
              "  Recommended Model: Z-Image-Turbo (8-bit)\n"
              "  Can run full model: No\n"
              "  Can run base model (full): No\n"
              "  Can run base model (8-bit): No\n"
              "  Can run 8-bit model: No");
    // 24 GiB lies between the two limits, so the 8-bit lines say Yes and the full ones No.
    EXPECT_EQ(SystemInfo::summary(24 * GiB),
              "System Information:\n"
              "  Total RAM: 24 GB\n"
              "  Recommended Model: Z-Image-Turbo (8-bit)\n"
              "  Can run full model: No\n"
              "  Can run base model (full): No\n"
              "  Can run base model (8-bit): Yes\n"
              "  Can run 8-bit model: Yes");
    EXPECT_EQ(SystemInfo::summary(32 * GiB),
              "System Information:\n"
              "  Total RAM: 32 GB\n"
              "  Recommended Model: Z-Image-Turbo (Full)\n"
              "  Can run full model: Yes\n"
              "  Can run base model (full): Yes\n"
              "  Can run base model (8-bit): Yes\n"
              "  Can run 8-bit model: Yes");
}

TEST(SystemInfoTest, ReadsTheMachinesMemory) {
    auto memory = SystemInfo::physicalMemory();
    EXPECT_GT(memory, 0u);
    // Without an argument, totalRAMGB must agree with the value computed from physicalMemory.
    EXPECT_EQ(SystemInfo::totalRAMGB(), SystemInfo::totalRAMGB(memory));
}
