/*
 * Checks the conversion between 8-bit bitmaps and planar float tensors in both directions,
 * together with resizing, PNG output and the array type helpers. Tensors are laid out as channel,
 * height, width with an optional leading batch axis, and flattened values are therefore indexed
 * plane by plane. PNG data is decoded with libpng directly, so the writer is not judged only by
 * the project's own decoder. Expected errors are reduced to their case by a small helper.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <png.h>

#include "engine/util/array_dtype.h"
#include "engine/util/qwen_image_io.h"
#include "tests/support/array_values.h"
#include "tests/support/temp_dir.h"

using namespace zimage;
using Case = QwenImageIOError::Case;
using quorvane::testing::values;

namespace {

// Returns the case of the QwenImageIOError that the call throws. If nothing is thrown, a failure
// is already recorded by the time the last value is returned, so a check that expects writeFailed
// cannot pass by accident.
Case failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const QwenImageIOError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "no error";
    return Case::writeFailed;
}

/// Decodes PNG data with libpng into RGBA bytes.
struct DecodedPNG {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};
DecodedPNG decodeWithLibpng(const std::vector<uint8_t>& data) {
    png_image image{};
    // libpng's simplified interface requires a zeroed structure with the version set before
    // reading begins.
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, data.data(), data.size())) << image.message;
    // Until the next statement replaces it with the wanted output layout, the format describes the
    // file itself, so the alpha check has to come first.
    EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_ALPHA) << "the file carries an alpha channel";
    image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on the format set above. A 7 by 5 picture in RGBA needs 140 bytes.
    DecodedPNG out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) << image.message;
    return out;
}

TEST(QwenImageIO, BitmapToPlanarTensor) {
    Bitmap redBlue{2, 1, 4, {255, 0, 0, 255, 0, 0, 255, 255}};
    auto t = QwenImageIO::array(redBlue, false, mx::float32);
    EXPECT_EQ(t.shape(), (mx::Shape{3, 1, 2}));
    // One red and one blue pixel give the planes red {1, 0}, green {0, 0} and blue {0, 1}.
    EXPECT_EQ(values(t), (std::vector<float>{1, 0, 0, 0, 0, 1}));
    auto batched = QwenImageIO::array(redBlue, true, mx::bfloat16);
    EXPECT_EQ(batched.shape(), (mx::Shape{1, 3, 1, 2}));
    EXPECT_EQ(batched.dtype(), mx::bfloat16);

    // Colours are premultiplied by alpha: transparent reads as black, half
    // transparent as half the colour.
    Bitmap translucent{2, 1, 4, {200, 100, 50, 0, 200, 100, 50, 128}};
    auto v = values(QwenImageIO::array(translucent, false, mx::float32));
    EXPECT_EQ(v[0], 0.0f);
    // 200 * 128 / 255 is about 100.4, or 0.394 after scaling to 0..1. The tolerance of one 8-bit
    // step leaves room for rounding the product to a byte.
    EXPECT_NEAR(v[1], 200.0f * 128 / 255 / 255, 1.0 / 255);
    // Each plane has two values, so index 3 is the green of the second pixel.
    EXPECT_NEAR(v[3], 100.0f * 128 / 255 / 255, 1.0 / 255);

    Bitmap grey{2, 2, 1, {0, 64, 128, 255}};
    auto g = values(QwenImageIO::array(grey, false, mx::float32));
    // A single channel is repeated into all three planes of four values each.
    EXPECT_EQ(std::vector<float>(g.begin(), g.begin() + 4), std::vector<float>(g.begin() + 4, g.begin() + 8));
    EXPECT_EQ(std::vector<float>(g.begin(), g.begin() + 4), std::vector<float>(g.begin() + 8, g.end()));
    EXPECT_FLOAT_EQ(g[1], 64.0f / 255.0f);

    // In turn: zero width, three bytes where 2 * 1 * 4 = 8 are needed, and a two-channel layout
    // whose byte count does match.
    for (auto bad : {Bitmap{0, 1, 4, {}}, Bitmap{2, 1, 4, {1, 2, 3}}, Bitmap{1, 1, 2, {1, 2}}})
        EXPECT_EQ(failure([&] { QwenImageIO::array(bad, false, mx::float32); }), Case::unsupportedPixelFormat);
}

TEST(QwenImageIO, ResizeStretchesToTheTarget) {
    Bitmap wide{100, 50, 3, std::vector<uint8_t>(100 * 50 * 3, 200)};
    auto t = QwenImageIO::resizedPixelArray(wide, 64, 64, true, mx::float32, ImageInterpolation::high);
    EXPECT_EQ(t.shape(), (mx::Shape{1, 3, 64, 64}));
    // Shrinking 100 by 50 to a square changes the proportions. A uniform picture must stay
    // uniform, while bars at the edges would bring in another value.
    EXPECT_TRUE(mx::all(mx::equal(t, mx::array(200.0f / 255.0f))).item<bool>()) << "filled, not letterboxed";
    EXPECT_EQ(failure([&] { QwenImageIO::resizedPixelArray(wide, 0, 8, false, mx::float32, {}); }), Case::resizeFailed);
    EXPECT_EQ(failure([&] { QwenImageIO::resizedPixelArray(wide, 8, -1, false, mx::float32, {}); }),
              Case::resizeFailed);
}

TEST(QwenImageIO, HighQualityShrinkingKeepsThinLines) {
    // One-pixel dark lines on white, one every 16 columns at each phase of a 4×
    // reduction: every line must still show, whatever column it falls on.
    for (int phase = 0; phase < 4; ++phase) {
        for (int width : {1, 2}) {
            Bitmap lines{256, 8, 1, std::vector<uint8_t>(256 * 8, 255)};
            // Lines start at columns 8 + phase, 24 + phase and so on, 16 in all. The last one ends
            // at column 252 at most, inside the 256.
            for (int x = 8 + phase; x < 256; x += 16)
                for (int y = 0; y < 8; ++y)
                    for (int i = 0; i < width; ++i) lines.bytes[size_t(y * 256 + x + i)] = 0;
            auto shrunk = values(QwenImageIO::resizedPixelArray(lines, 64, 2, false, mx::float32,
                                                                ImageInterpolation::high));
            for (int line = 0; line < 16; ++line) {
                const int column = (8 + phase + line * 16) / 4;
                // Averaging four columns with one dark gives 0.75, under the limit. Picking single
                // columns would leave 1.0 wherever the line was missed.
                EXPECT_LT(shrunk[size_t(column)], 0.85f) << "phase " << phase << ", width " << width << ", line " << line;
            }
        }
    }
}

TEST(QwenImageIO, NormalizeForEncoder) {
    auto x = mx::array({0.0f, 0.5f, 1.0f});
    // The range 0..1 is mapped to -1..1, so 0.5 lands on 0.
    EXPECT_EQ(values(QwenImageIO::normalizeForEncoder(x)), (std::vector<float>{-1, 0, 1}));
    EXPECT_EQ(QwenImageIO::normalizeForEncoder(mx::astype(x, mx::bfloat16)).dtype(), mx::bfloat16);
}

TEST(QwenImageIO, TensorToImageClipsAndTruncates) {
    const float nan = std::nanf("");
    auto t = mx::reshape(mx::array({-0.3f, 1.7f, 0.999f, 1.0f, 0.5f, nan}), {3, 1, 2});
    // Values are clipped to 0..1, scaled by 255 and truncated: 0.999 gives 254.7 and becomes 254,
    // 0.5 gives 127.5 and becomes 127. NaN becomes 0, and alpha is 255.
    auto bitmap = QwenImageIO::image(t);
    EXPECT_EQ(bitmap.width, 2);
    EXPECT_EQ(bitmap.height, 1);
    // Pixel 0 takes planes' first values (-0.3, 0.999, 0.5), pixel 1 the second (1.7, 1.0, NaN).
    EXPECT_EQ(bitmap.bytes, (std::vector<uint8_t>{0, 254, 127, 255, 255, 255, 0, 255}));

    // A batch axis is accepted only with size 1, and the channel count must be 3. The last shape
    // has a valid batch axis but four channels.
    for (auto shape : {mx::Shape{2, 3, 1, 2}, mx::Shape{4, 1, 2}, mx::Shape{3, 2}, mx::Shape{1, 4, 1, 2}})
        EXPECT_EQ(failure([&] { QwenImageIO::image(mx::zeros(shape)); }), Case::invalidArrayShape);
}

TEST(QwenImageIO, PNGIsOpaqueRGBAAndIndependentOfTheBatchAxis) {
    quorvane::testing::TempDir dir;
    auto key = mx::random::key(3);
    // The range goes past 0 and 1 on both sides so that clipping takes part. Unequal height and
    // width would expose swapped axes, and the fixed key repeats the same picture on each run.
    auto picture = mx::random::uniform(mx::array(-0.2f), mx::array(1.2f), {1, 3, 5, 7}, mx::float32, key);
    auto png = QwenImageIO::imageData(picture);
    EXPECT_EQ(png, QwenImageIO::imageData(mx::squeeze(picture, 0)));

    auto decoded = decodeWithLibpng(png);
    EXPECT_EQ(decoded.width, 7u);
    EXPECT_EQ(decoded.height, 5u);
    auto expected = QwenImageIO::image(picture).bytes;
    // PNG is lossless, so the decoded bytes must equal the bitmap exactly.
    EXPECT_EQ(decoded.rgba, expected);
    for (size_t i = 3; i < decoded.rgba.size(); i += 4) ASSERT_EQ(decoded.rgba[i], 255) << "pixel " << i / 4;

    auto file = dir / "out.png";
    quorvane::testing::writeText(file, "an older, longer file that must be replaced entirely");
    QwenImageIO::saveImage(picture, file);
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written, png);
    EXPECT_EQ(Bitmap::decode(written), (Bitmap{7, 5, 4, expected}));

    // Missing parent folders are not created; the save fails.
    EXPECT_EQ(failure([&] { QwenImageIO::saveImage(picture, dir / "no" / "such" / "folder.png"); }), Case::writeFailed);
    std::vector<uint8_t> junk = {1, 2, 3};
    EXPECT_EQ(failure([&] { Bitmap::decode(junk); }), Case::unsupportedPixelFormat);
}

TEST(ArrayDType, EnsureReturnsTheSameArrayWhenTheTypeMatches) {
    auto f = mx::array({1.5f, 2.0f});
    // Equal ids mean that the very same array came back, with no cast added.
    EXPECT_EQ(ensureFloat32(f).id(), f.id());
    auto b = ensureBFloat16(f);
    EXPECT_EQ(b.dtype(), mx::bfloat16);
    auto back = ensureFloat32(b);
    EXPECT_NE(back.id(), b.id());
    // Both numbers are exact in bfloat16, so the round trip can be compared without a tolerance.
    EXPECT_EQ(values(back), (std::vector<float>{1.5f, 2.0f}));
    EXPECT_EQ(ensureInt32(f).dtype(), mx::int32);
    EXPECT_EQ(ensureDType(f, mx::float16).dtype(), mx::float16);
}

}  // namespace
