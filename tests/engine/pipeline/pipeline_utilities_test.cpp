#include <gtest/gtest.h>

#include "engine/pipeline/pipeline_utilities.h"

using namespace zimage;
namespace mx = mlx::core;

namespace {

TEST(PipelineUtilities, AlignEmbeddings) {
    auto e = mx::astype(mx::ones({1, 3, 4}), mx::bfloat16);
    EXPECT_EQ(PipelineUtilities::alignEmbeddings(e, 3).id(), e.id());
    auto cut = PipelineUtilities::alignEmbeddings(e, 2);
    EXPECT_EQ(cut.shape(), (mx::Shape{1, 2, 4}));
    auto padded = PipelineUtilities::alignEmbeddings(e, 5);
    EXPECT_EQ(padded.shape(), (mx::Shape{1, 5, 4}));
    EXPECT_EQ(padded.dtype(), mx::bfloat16);
    auto tail = mx::slice(padded, {0, 3, 0}, {1, 5, 4});
    EXPECT_TRUE(mx::all(mx::equal(tail, mx::array(0.0f))).item<bool>());
}

TEST(PipelineUtilities, CalculateShift) {
    EXPECT_EQ(PipelineUtilities::calculateShift(4096, 256, 4096, 0.5f, 1.15f), 1.15f);
    EXPECT_EQ(PipelineUtilities::calculateShift(256, 256, 4096, 0.5f, 1.15f), 0.5f);
    EXPECT_NEAR(PipelineUtilities::calculateShift(1024, 256, 4096, 0.5f, 1.15f), 0.63f, 1e-6f);
}

TEST(PipelineUtilities, ValidateDimensionsWidthFirst) {
    try {
        PipelineUtilities::validateDimensions(1000, 1000, 16);
        ADD_FAILURE();
    } catch (const PipelineUtilities::DimensionError& e) {
        EXPECT_EQ(e.kind(), PipelineUtilities::DimensionError::Kind::widthNotDivisible);
        EXPECT_EQ(e.description(), "Width must be divisible by 16 (got 1000). Please adjust to a multiple of 16.");
    }
    try {
        PipelineUtilities::validateDimensions(1024, 1000, 16);
        ADD_FAILURE();
    } catch (const PipelineUtilities::DimensionError& e) {
        EXPECT_EQ(e.description(), "Height must be divisible by 16 (got 1000). Please adjust to a multiple of 16.");
    }
    EXPECT_NO_THROW(PipelineUtilities::validateDimensions(1024, 512, 16));
}

TEST(PipelineUtilities, DownloadProgressMessageTruncates) {
    kit::hub::Progress p;
    p.completedUnitCount = 3;
    p.totalUnitCount = 12;
    p.fractionCompleted = 0.25;
    EXPECT_EQ(PipelineUtilities::downloadProgressMessage(p), "Downloading: 3/12 files (25%)");
    p.fractionCompleted = 0.999;
    EXPECT_EQ(PipelineUtilities::downloadProgressMessage(p), "Downloading: 3/12 files (99%)");
}

}  // namespace
