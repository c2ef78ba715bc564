// The texts the settings window derives from the settings: quality labels, the
// size preset shown, sizes on disk, the cache folder and relative dates.

#include <chrono>

#include <gtest/gtest.h>

#include "app/ui/components/settings_view/settings_texts.h"

namespace quorvane {
namespace {

using namespace std::chrono;

// Checks the text functions on plain values, with no widget, store or running application. Four of
// the five tests loop over a table of inputs and expected texts, and the loop streams the input
// into the failure message, so a failing row can be told from the others. The tests share no
// state, so their order is free.
TEST(SettingsTexts, QualityLabels) {
    // The rows sit on both sides of each limit: 1 to 6 is fast, 7 to 10 recommended, and whatever
    // falls outside those ranges, 0 and 13 included, takes the last label.
    const struct {
        std::int64_t steps;
        const char* label;
    } cases[] = {{1, "Fast"},           {6, "Fast"},           {7, "Recommended"},   {10, "Recommended"},
                 {11, "Extra Quality"}, {12, "Extra Quality"}, {0, "Extra Quality"}, {13, "Extra Quality"}};
    for (const auto& c : cases) EXPECT_EQ(qualityLabel(c.steps), QString::fromUtf8(c.label)) << c.steps << " steps";
}

TEST(SettingsTexts, RecommendedQuality) {
    EXPECT_EQ(recommendedQualityLabel(ModelVariant::full), QStringLiteral("High Quality"));
    EXPECT_EQ(recommendedQualityLabel(ModelVariant::quantized8bit), QStringLiteral("Optimized"));
}

TEST(SettingsTexts, CachePathDisplayAbbreviatesTheHomeFolderAtAFolderBoundary) {
    // Home is shortened only where its name ends at a slash or at the end of the path. A slash at
    // the end of home itself makes no difference, and an empty home shortens nothing.
    const struct {
        const char* path;
        const char* home;
        const char* shown;
    } cases[] = {
        {"/home/bob/.cache/hf", "/home/bob", "~/.cache/hf"},
        {"/home/bob", "/home/bob", "~"},
        {"/home/bobby/x", "/home/bob", "/home/bobby/x"},  // a longer name, not a folder inside home
        {"/home/bob/", "/home/bob", "~/"},
        {"/home/bob/.cache/hf", "/home/bob/", "~/.cache/hf"},
        {"/opt/models", "/home/bob", "/opt/models"},
        {"", "/home/bob", ""},
        {"/home/bob/x", "", "/home/bob/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cachePathDisplay(QString::fromUtf8(c.path), QString::fromUtf8(c.home)), QString::fromUtf8(c.shown))
            << c.path << " with home " << c.home;
}

TEST(SettingsTexts, SizesOnDiskAreShortWithAUnit) {
    // Units step by 1000, not 1024. Rounding can carry into the next unit: 999'999 bytes would
    // round to 1000 KB and so reads 1 MB, while 6'254'000'000 is cut to 6.25 GB.
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {{0, "Zero KB"},
                 {1, "1 byte"},
                 {999, "999 bytes"},
                 {1000, "1 KB"},
                 {12'345, "12 KB"},
                 {1'500'000, "1.5 MB"},
                 {2'000'000, "2 MB"},
                 {999'999, "1 MB"},
                 {6'254'000'000, "6.25 GB"},
                 {12'000'000'000, "12 GB"},
                 {3'100'000'000'000, "3.1 TB"}};
    for (const auto& c : cases) EXPECT_EQ(byteCountText(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
    // The cache text differs from the plain byte count at zero, where "Zero KB" would say less.
    EXPECT_EQ(cacheSizeText(0), QStringLiteral("Not downloaded"));
    EXPECT_EQ(cacheSizeText(1'500'000), QStringLiteral("1.5 MB"));
}

TEST(SettingsTexts, RelativeDatesNameTheNearestWholeUnit) {
    // Both times are passed in, so the results don't depend on when the test runs; days(-21) is 21
    // / 7 = 3 weeks.
    const system_clock::time_point now{seconds(1'700'000'000)};
    const struct {
        seconds offset;
        const char* text;
    } cases[] = {
        {seconds(0), "now"},        {seconds(-5), "5 seconds ago"}, {minutes(-1), "1 minute ago"},
        {hours(-2), "2 hours ago"}, {hours(-24), "yesterday"},      {hours(-72), "3 days ago"},
        {days(-7), "last week"},    {days(-21), "3 weeks ago"},     {days(-400), "last year"},
        {hours(24), "tomorrow"},    {minutes(10), "in 10 minutes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(namedRelativeDateText(now + c.offset, now), QString::fromUtf8(c.text)) << c.offset.count() << " s";
}

}  // namespace
}  // namespace quorvane
