/*
 * Checks the text and numbers shown to a user while a generation runs or after it fails. Progress
 * records are turned into a status line chosen by stage name and a whole percentage, and service
 * errors into fixed sentences. The tests are driven by tables, with a trace naming the failing
 * row. Errors are also thrown once, to show that they can be caught through the core's base type.
 */
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/models/generation_progress_info.h"
#include "core/models/zimage_service_error.h"

using namespace quorvane;

TEST(GenerationProgressInfoTest, StatusText) {
    struct Case {
        GenerationProgressInfo info;
        const char* expected;
    };
    // The file count needs both numbers and a total above zero; otherwise the general download
    // text is used. The ControlNet stage shows a percentage instead, cut rather than rounded:
    // 0.456 gives 45%. Step indexes count from zero, so index 0 of 9 reads "Step 1/9", and a total
    // without an index leaves the stage name as it is. Stage names are case-sensitive:
    // "downloading" is printed unchanged despite its counts.
    const Case cases[] = {
        {{.stage = "Downloading", .downloadedBytes = 0, .totalBytes = 0}, "Downloading model..."},
        {{.stage = "Downloading", .downloadedBytes = 3, .totalBytes = 12}, "Downloading: 3/12 files"},
        {{.stage = "Downloading", .totalBytes = 12}, "Downloading model..."},
        {{.stage = "Downloading", .downloadedBytes = 3}, "Downloading model..."},
        {{.stage = "Downloading ControlNet", .fractionCompleted = 0.456}, "Downloading ControlNet: 45%"},
        {{.stage = "Downloading ControlNet", .fractionCompleted = 1.0}, "Downloading ControlNet: 100%"},
        {{.stage = "Loading ControlNet"}, "Preparing..."},
        {{.stage = "Loading text encoder"}, "Processing prompt..."},
        {{.stage = "Denoising", .stepIndex = 0, .totalSteps = 9}, "Step 1/9"},
        {{.stage = "Denoising", .stepIndex = 8, .totalSteps = 9}, "Step 9/9"},
        {{.stage = "Starting...", .totalSteps = 9}, "Starting..."},
        {{.stage = "Enhancing prompt"}, "Enhancing prompt"},
        {{.stage = "Prompt enhanced", .enhancedPrompt = "x"}, "Prompt enhanced"},
        {{.stage = "Decoding"}, "Decoding"},
        {{.stage = "downloading", .downloadedBytes = 3, .totalBytes = 12}, "downloading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.info.statusText(), c.expected);
    }
}

TEST(GenerationProgressInfoTest, PercentCompleteTruncates) {
    // Truncation goes toward zero: 0.999 gives 99, so 100 is not shown early, and -0.005 becomes
    // -0.5 and then 0, where rounding down would give -1. NaN and 1e300 need handling before the
    // conversion, since casting a double that does not fit the integer type is undefined behaviour
    // in C++. They give 0 and the largest value.
    const std::pair<double, std::int64_t> cases[] = {{0.0, 0},    {0.999, 99},       {0.456, 45},       {1.0, 100},
                                                     {-0.005, 0}, {std::nan(""), 0}, {1e300, INT64_MAX}};
    for (auto [fraction, percent] : cases) {
        SCOPED_TRACE(fraction);
        EXPECT_EQ(GenerationProgressInfo{.fractionCompleted = fraction}.percentComplete(), percent);
    }
}

TEST(ZImageServiceErrorTest, Descriptions) {
    // Only the model message uses this tail. The ControlNet message speaks of weights in the
    // plural, "are" and "them", and is therefore written out in full below.
    const std::string offlineTail =
        " is not downloaded. Disable Offline Mode in Settings to download it, or connect to a network that allows "
        "HuggingFace access.";
    struct Case {
        ZImageServiceError error;
        ZImageServiceError::Kind kind;
        std::string description;
    };
    // The model message puts the given name in quotes, while cancelled and
    // controlNetNotCachedOffline take no argument and always give the same text.
    const Case cases[] = {
        {ZImageServiceError::generationFailed("boom"), ZImageServiceError::Kind::generationFailed,
         "Generation failed: boom"},
        {ZImageServiceError::invalidParameters("Prompt cannot be empty"), ZImageServiceError::Kind::invalidParameters,
         "Invalid parameters: Prompt cannot be empty"},
        {ZImageServiceError::modelLoadFailed("x"), ZImageServiceError::Kind::modelLoadFailed, "Model load failed: x"},
        {ZImageServiceError::outputFailed("y"), ZImageServiceError::Kind::outputFailed, "Output failed: y"},
        {ZImageServiceError::modelNotCachedOffline("Z-Image-Turbo (8-bit)"),
         ZImageServiceError::Kind::modelNotCachedOffline, "Model 'Z-Image-Turbo (8-bit)'" + offlineTail},
        {ZImageServiceError::cancelled(), ZImageServiceError::Kind::cancelled, "Generation was cancelled"},
        {ZImageServiceError::controlNetNotCachedOffline(), ZImageServiceError::Kind::controlNetNotCachedOffline,
         "ControlNet weights are not downloaded. Disable Offline Mode in Settings to download them, or connect to a "
         "network that allows HuggingFace access."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.kind(), c.kind);
        // The member functions and kit::describe must agree, so callers may use any of the three
        // and show the same text.
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_EQ(kit::describe(c.error), c.description);
    }
    // Caught as the core's error base, the text travels along.
    try {
        // The factory's result is thrown by value and caught by reference to the base, which keeps
        // the whole object; catching by value would slice it. If the error type stopped deriving
        // from Error, the exception would escape the handler and fail the test.
        throw ZImageServiceError::invalidParameters("Steps must be positive");
    } catch (const quorvane::Error& error) {
        EXPECT_EQ(error.description(), "Invalid parameters: Steps must be positive");
    }
}
