/*
 * Checks how a guide picture, a source picture and a mask become one control context of 33
 * channels: 16 of guide latents, one of mask, 16 of source latents. Expected latents are computed
 * here with the same small autoencoder that is handed to the pipeline, so its random weights need
 * no stored reference. Inputs are generated bitmaps, and a null pointer stands for an absent one.
 * Other tests cover the mask threshold, the rounding of sizes and the errors for bitmaps that
 * cannot be read.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/model/vae/autoencoder_kl.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "engine/util/qwen_image_io.h"
#include "tests/support/array_values.h"

namespace mx = mlx::core;
using namespace zimage;
using quorvane::testing::maxAbsDifference;
using quorvane::testing::values;

namespace {

// Must agree with the autoencoder built in tinyVAE(), since both are passed to the pipeline
// together. The scale and shift also appear as literals in latentsOf().
ZImageVAEConfig vaeConfig() {
    ZImageVAEConfig c;
    c.blockOutChannels = {8, 8, 8, 8};  // latent divisor 8
    c.latentChannels = 16;
    c.scalingFactor = 0.3611f;
    c.shiftFactor = 0.1159f;
    c.inChannels = 3;
    c.outChannels = 3;
    c.layersPerBlock = 1;
    c.normNumGroups = 4;
    return c;
}

// Created once and kept for the whole run, so the reference stays valid. Seeding just before
// construction fixes the random weights, whichever test comes first.
const AutoencoderKL& tinyVAE() {
    static auto vae = [] {
        mx::random::seed(3);
        return std::make_shared<AutoencoderKL>(VAEConfig{.inChannels = 3,
                                                         .outChannels = 3,
                                                         .latentChannels = 16,
                                                         .scalingFactor = 0.3611f,
                                                         .shiftFactor = 0.1159f,
                                                         .blockOutChannels = {8, 8, 8, 8},
                                                         .layersPerBlock = 1,
                                                         .normNumGroups = 4,
                                                         .sampleSize = 32,
                                                         .midBlockAddAttention = false});
    }();
    return *vae;
}

// The generator's sequence is laid down by the C++ standard, so a seed gives the same picture on
// every platform.
Bitmap noise(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    Bitmap b{.width = width, .height = height, .channels = 3, .bytes = {}};
    for (int i = 0; i < width * height * 3; ++i) b.bytes.push_back(static_cast<uint8_t>(rng() % 256));
    return b;
}

// The channel count is the length of the pixel: {255} gives a one-channel grey bitmap.
Bitmap solid(int width, int height, std::vector<uint8_t> pixel) {
    Bitmap b{.width = width, .height = height, .channels = static_cast<int>(pixel.size()), .bytes = {}};
    for (int i = 0; i < width * height; ++i) b.bytes.insert(b.bytes.end(), pixel.begin(), pixel.end());
    return b;
}

/// Channels [first, first + count) of a context [1, 33, 1, h, w].
mx::array channels(const mx::array& context, int first, int count) {
    return mx::slice(context, {0, first, 0, 0, 0}, {1, first + count, 1, context.shape(3), context.shape(4)});
}

/// What the VAE makes of a picture [1, 3, H, W] in 0 … 1: (mean − shift) · scale, with a frame axis.
mx::array latentsOf(const mx::array& pixels) {
    // The encoder expects −1 … 1, so 0 … 1 is stretched: 0.5 becomes 0.
    auto x = mx::subtract(mx::multiply(pixels, mx::array(2.0f)), mx::array(1.0f));
    auto moments = mx::transpose((*tinyVAE().encoder)(mx::transpose(x, {0, 2, 3, 1})), {0, 3, 1, 2});
    // The encoder returns 32 channels, of which the first 16 are the mean; the rest is left out,
    // so nothing is sampled and the result is repeatable.
    auto mean = mx::slice(moments, {0, 0, 0, 0}, {1, 16, moments.shape(2), moments.shape(3)});
    return mx::expand_dims(mx::multiply(mx::subtract(mean, mx::array(0.1159f)), mx::array(0.3611f)), 2);
}

float maxAbs(const mx::array& a) { return mx::max(mx::abs(a)).item<float>(); }

enum class Mask { none, white, black };

}  // namespace

TEST(ControlContextTest, ChannelsFollowTheInputsPresent) {
    struct Case {
        const char* name;
        bool guide;
        bool inpaint;
        Mask mask;
    };
    // The two optional pictures are tested apart and together, because a missing one must leave
    // its own channels at zero without moving the others.
    const std::vector<Case> cases = {
        {"mask only", false, false, Mask::white},
        {"guide only", true, false, Mask::none},
        {"inpaint without mask", false, true, Mask::none},
        {"white mask blanks the whole source", false, true, Mask::white},
        {"black mask keeps the source", true, true, Mask::black},
    };
    const int w = 32, h = 16;
    const auto guide = noise(w, h, 1), source = noise(w, h, 2);
    const auto white = solid(w, h, {255}), black = solid(w, h, {0});  // grey masks are accepted
    const auto guideLatents =
        latentsOf(QwenImageIO::resizedPixelArray(guide, w, h, true, mx::float32, ImageInterpolation::high));
    const auto sourceLatents =
        latentsOf(QwenImageIO::resizedPixelArray(source, w, h, true, mx::float32, ImageInterpolation::high));
    // What a fully masked source turns into: mid-grey, which is 0 at the encoder's input. Its
    // latents are generally not zero, so this differs from having no source.
    const auto greyLatents = latentsOf(mx::full({1, 3, h, w}, 0.5f));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bitmap* mask = c.mask == Mask::white ? &white : c.mask == Mask::black ? &black : nullptr;
        auto context = ZImageControlPipeline::buildControlContext(
            c.guide ? &guide : nullptr, c.inpaint ? &source : nullptr, mask, tinyVAE(), vaeConfig(), h, w);
        // 16 + 1 + 16 channels, one frame, and sides divided by 8: 16 / 8 = 2 rows and 32 / 8 = 4
        // columns.
        ASSERT_EQ(context.shape(), (mx::Shape{1, 33, 1, 2, 4}));
        EXPECT_EQ(context.dtype(), mx::float32);

        auto guidePart = channels(context, 0, 16);
        if (c.guide)
            EXPECT_LT(maxAbsDifference(guidePart, guideLatents), 1e-5f);
        else
            EXPECT_EQ(maxAbs(guidePart), 0.0f);

        auto maskChannel = channels(context, 16, 1);
        const float expectedMask = c.mask == Mask::black ? 1.0f : 0.0f;  // 1 − mask; no mask gives 0
        EXPECT_EQ(maxAbs(mx::subtract(maskChannel, mx::array(expectedMask))), 0.0f);

        // Without a mask the source is encoded whole, although the mask channel is then 0 as for a
        // white mask. The two cases differ only in these channels.
        auto inpaintPart = channels(context, 17, 16);
        if (!c.inpaint)
            EXPECT_EQ(maxAbs(inpaintPart), 0.0f);
        else if (c.mask == Mask::white)
            EXPECT_LT(maxAbsDifference(inpaintPart, greyLatents), 1e-5f);
        else
            EXPECT_LT(maxAbsDifference(inpaintPart, sourceLatents), 1e-5f);
    }
}

TEST(ControlContextTest, MaskIsBinaryAtOneHalfAndTransparentMeansKept) {
    // Channel means 0.5 exactly, just below, and above.
    auto rgb = mx::reshape(mx::array({1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.5f, 0.5f, 0.49f, 0.9f}), {1, 3, 1, 3});
    // The values are laid out channel by channel, so the pixels are (1, 0, 0.5), (1, 0, 0.49) and
    // (1, 0.5, 0.9), with means 0.5, about 0.497 and 0.8. Exactly one half counts as white.
    EXPECT_EQ(values(ZImageControlPipeline::binaryMask(rgb)), (std::vector<float>{1.0f, 0.0f, 1.0f}));

    // Four mask pixels: white, transparent white, mean just above one half, mean just below.
    Bitmap mask{.width = 4,
                .height = 1,
                .channels = 4,
                .bytes = {255, 255, 255, 255, 255, 255, 255, 0, 255, 128, 0, 255, 255, 127, 0, 255}};
    // Zero alpha overrides the colour, so transparent white becomes 0. The last two pixels have
    // means 383 / 765, about 0.5007, and 382 / 765, about 0.4993, on either side of the threshold.
    EXPECT_EQ(values(ZImageControlPipeline::processMaskToLatent(mask, 1, 4)),
              (std::vector<float>{1.0f, 0.0f, 1.0f, 0.0f}));
    // A 32 × 8 target has 4 × 1 latent cells, one for each mask pixel, so every value can be
    // followed into the context.
    auto context = ZImageControlPipeline::buildControlContext(nullptr, nullptr, &mask, tinyVAE(), vaeConfig(), 8, 32);
    // The context stores the opposite of the mask: 1 where the source is kept, 0 where it is to be
    // regenerated.
    EXPECT_EQ(values(channels(context, 16, 1)), (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));

    // Left half regenerated: the source's left half is blanked before encoding.
    auto halves = solid(32, 8, {0});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) halves.bytes[y * 32 + x] = 255;
    auto source = noise(32, 8, 4);
    auto pixels = QwenImageIO::resizedPixelArray(source, 32, 8, true, mx::float32, ImageInterpolation::high);
    // One channel is enough, as it broadcasts over the three colours: 0 on the left half, 1 on the
    // right.
    auto keep = mx::concatenate({mx::zeros({1, 1, 8, 16}), mx::ones({1, 1, 8, 16})}, 3);
    // Kept pixels pass unchanged and the others become 0.5. Blanking after encoding would give
    // other latents near the seam, because convolutions mix neighbouring pixels.
    auto blanked = mx::add(mx::multiply(pixels, keep),
                           mx::multiply(mx::full({1, 3, 8, 32}, 0.5f), mx::subtract(mx::array(1.0f), keep)));
    context = ZImageControlPipeline::buildControlContext(nullptr, &source, &halves, tinyVAE(), vaeConfig(), 8, 32);
    EXPECT_LT(maxAbsDifference(channels(context, 17, 16), latentsOf(blanked)), 1e-5f);
}

TEST(ControlContextTest, SizesRoundDownToTheLatentDivisor) {
    struct Case {
        int64_t width;
        int expectedLatentW;
    };
    // Whole division by 8 gives 125 for both 1000 and 1001. A width of 5 would give 0 and is
    // raised to one latent column.
    for (const auto& c : std::vector<Case>{{1000, 125}, {1001, 125}, {5, 1}}) {
        SCOPED_TRACE(c.width);
        const auto image = noise(40, 8, 5);
        const auto mask = solid(40, 8, {0});
        // Every image goes through the encoder at latent size × 8: the channels only line up when it does.
        auto context =
            ZImageControlPipeline::buildControlContext(&image, &image, &mask, tinyVAE(), vaeConfig(), 8, c.width);
        EXPECT_EQ(context.shape(), (mx::Shape{1, 33, 1, 1, c.expectedLatentW}));
    }
}

TEST(ControlContextTest, UnreadableImagesFailWithTheirCase) {
    // A 4 × 4 picture with four channels needs 64 bytes; this one has 3.
    const Bitmap broken{.width = 4, .height = 4, .channels = 4, .bytes = {1, 2, 3}};
    const auto fine = noise(16, 16, 6);
    struct Case {
        const char* name;
        const Bitmap* inpaint;
        const Bitmap* mask;
        std::string message;
    };
    // The second case pairs the broken source with a readable mask, so the failure can only come
    // from the source.
    for (const auto& c : std::vector<Case>{{"mask", nullptr, &broken, "Failed to convert mask to RGBA"},
                                           {"inpaint", &broken, &fine, "Failed to convert inpaint image to RGBA"}}) {
        try {
            ZImageControlPipeline::buildControlContext(nullptr, c.inpaint, c.mask, tinyVAE(), vaeConfig(), 16, 16);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test by itself.
            ADD_FAILURE() << c.name;
        } catch (const ControlPipelineError& e) {
            // Both inputs report the same kind, so only the message tells which picture was
            // unreadable.
            EXPECT_EQ(e.kind(), ControlPipelineError::Kind::controlImageLoadFailed) << c.name;
            EXPECT_EQ(e.payload(), c.message);
        }
    }
    // A broken guide picture surfaces as the image reader's own error type, so callers have to
    // handle two types.
    EXPECT_THROW(ZImageControlPipeline::buildControlContext(&broken, nullptr, nullptr, tinyVAE(), vaeConfig(), 16, 16),
                 QwenImageIOError);
}
