// Inverting and thresholding inpainting masks.

#include <gtest/gtest.h>

#include <QImage>

#include "app/features/generation/mask_helpers.h"

namespace quorvane {
namespace {

/// A gray mask whose width is not a multiple of four, so its rows are padded.
QImage rampMask() {
    // QImage pads each row to a multiple of four bytes, so 1365 pixels take 1368. Code that
    // treated the pixels as one unbroken run would be off by three bytes more with each row.
    QImage mask(1365, 3, QImage::Format_Grayscale8);
    for (int y = 0; y < mask.height(); ++y) {
        uchar* row = mask.scanLine(y);
        // Covers every gray level and shifts by one per row, so mixed-up rows are noticed.
        for (int x = 0; x < mask.width(); ++x) row[x] = static_cast<uchar>((x + y) % 256);
    }
    return mask;
}

void expectPixels(const QImage& image, const std::function<int(int x, int y)>& expected) {
    // Comes first because the loop reads one byte per pixel, which holds only for this format.
    ASSERT_EQ(image.format(), QImage::Format_Grayscale8);
    for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            ASSERT_EQ(row[x], expected(x, y)) << "at " << x << "," << y;
        }
    }
}

TEST(MaskHelpersTest, BinarizeSplitsAt128) {
    const QImage mask = rampMask();
    const auto result = binarizeMask(mask);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), mask.size());
    // 127 becomes 0 and 128 becomes 255; a second pass then changes nothing.
    expectPixels(*result, [](int x, int y) { return (x + y) % 256 >= 128 ? 255 : 0; });
    const auto again = binarizeMask(*result);
    ASSERT_TRUE(again);
    expectPixels(*again, [&](int x, int y) { return result->constScanLine(y)[x]; });
}

TEST(MaskHelpersTest, InvertTwiceGivesTheMaskBack) {
    const QImage mask = rampMask();
    const auto inverted = invertCGImage(mask);
    ASSERT_TRUE(inverted);
    expectPixels(*inverted, [](int x, int y) { return 255 - (x + y) % 256; });
    const auto back = invertCGImage(*inverted);
    ASSERT_TRUE(back);
    expectPixels(*back, [&](int x, int y) { return mask.constScanLine(y)[x]; });
    expectPixels(mask, [](int x, int y) { return (x + y) % 256; });  // the input is untouched
}

TEST(MaskHelpersTest, ColourInputIsTurnedGrayFirst) {
    QImage colour(5, 2, QImage::Format_RGB888);
    // Equal channels keep their value when turned gray, whatever the weights: 200 stays 200.
    colour.fill(QColor(200, 200, 200));
    colour.setPixelColor(0, 0, QColor(100, 100, 100));
    colour.setPixelColor(1, 0, QColor(130, 130, 130));
    const auto inverted = invertCGImage(colour);
    ASSERT_TRUE(inverted);
    // 255 - 100 = 155, and below 255 - 200 = 55.
    EXPECT_EQ(inverted->pixelColor(0, 0).red(), 155);
    EXPECT_EQ(inverted->pixelColor(4, 1).red(), 55);
    const auto binary = binarizeMask(colour);
    ASSERT_TRUE(binary);
    // Of 100, 130 and 200 only the first lies under 128.
    expectPixels(*binary, [](int x, int y) { return x == 0 && y == 0 ? 0 : 255; });
}

TEST(MaskHelpersTest, TransparencyIsDrawnOverBlack) {
    QImage painted(3, 1, QImage::Format_ARGB32);
    // Transparent white: ignoring the alpha would give 255, drawing over black gives 0.
    painted.fill(QColor(255, 255, 255, 0));
    painted.setPixelColor(1, 0, QColor(255, 255, 255, 255));
    const auto binary = binarizeMask(painted);
    ASSERT_TRUE(binary);
    expectPixels(*binary, [](int x, int) { return x == 1 ? 255 : 0; });
}

TEST(MaskHelpersTest, NullImageGivesNothing) {
    EXPECT_FALSE(invertCGImage(QImage()));
    EXPECT_FALSE(binarizeMask(QImage()));
}

}  // namespace
}  // namespace quorvane
