/*
 * Exercises the stateless helpers around an image generation: fitting embeddings to a length,
 * deriving the shift from the image's sequence length, refusing sizes, decoding latents to a
 * requested size, encoding a prompt and wording download progress. The decoding test derives its
 * expectation from the raw output of the same autoencoder, and the encoding test takes its length
 * from the tokenizer's mask, so neither needs stored images or embeddings. Decoder weights and
 * tokenizer files are read from the test data folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "engine/pipeline/pipeline_utilities.h"

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/tokenizer/qwen_tokenizer.h"
#include "tests/support/array_values.h"

using namespace zimage;
namespace mx = mlx::core;

namespace {

TEST(PipelineUtilities, AlignEmbeddings) {
    // An input of ones lets a single value tell a kept row (1) from padding (0).
    auto e = mx::astype(mx::add(mx::ones({1, 3, 4}), mx::zeros({1, 3, 4})), mx::bfloat16);
    // Equal ids mean the very same array, so no slice, padding or cast was added to the graph.
    EXPECT_EQ(PipelineUtilities::alignEmbeddings(e, 3).id(), e.id()) << "equal length returns the same tensor";
    struct Case {
        int target;
        int ones;  // leading rows that keep the input's values
    };
    // Against the 3 input rows, target 0 leaves an empty dimension, 2 cuts a row off, and 5 and 8
    // append 2 and 5 rows of zeros.
    for (auto c : {Case{0, 0}, Case{2, 2}, Case{5, 3}, Case{8, 3}}) {
        SCOPED_TRACE(c.target);
        auto aligned = PipelineUtilities::alignEmbeddings(e, c.target);
        EXPECT_EQ(aligned.shape(), (mx::Shape{1, c.target, 4}));
        EXPECT_EQ(aligned.dtype(), mx::bfloat16);
        auto got = quorvane::testing::values(aligned);
        for (int row = 0; row < c.target; ++row)
            for (int d = 0; d < 4; ++d) EXPECT_EQ(got[size_t(row * 4 + d)], row < c.ones ? 1.0f : 0.0f);
    }
}

TEST(PipelineUtilities, CalculateShift) {
    struct Case {
        int64_t imageSeqLen;
        float expected;  // the float32 nearest the exact value
    };
    for (auto c : {Case{4096, 1.15f}, Case{256, 0.5f}, Case{1024, 0.63f}, Case{2176, 0.825f}}) {
        SCOPED_TRACE(c.imageSeqLen);
        // 2e-7 of the value is about two float32 steps, room for rounding in the slope and offset.
        // The two end points are then checked again below without any tolerance.
        EXPECT_NEAR(PipelineUtilities::calculateShift(c.imageSeqLen, 256, 4096, 0.5f, 1.15f), c.expected,
                    std::abs(c.expected) * 2e-7f);
    }
    EXPECT_EQ(PipelineUtilities::calculateShift(4096, 256, 4096, 0.5f, 1.15f), 1.15f);
    EXPECT_EQ(PipelineUtilities::calculateShift(256, 256, 4096, 0.5f, 1.15f), 0.5f);
    // Equal lengths divide by zero, as floating-point division does.
    EXPECT_FALSE(std::isfinite(PipelineUtilities::calculateShift(300, 256, 256, 0.5f, 1.15f)));
}

// 1000 is 62 × 16 + 8, so it fails for either side. When both sides are wrong, the width is the
// one reported; the first case fixes that order.
TEST(PipelineUtilities, ValidateDimensionsWidthFirst) {
    using Kind = PipelineUtilities::DimensionError::Kind;
    struct Case {
        int64_t width, height;
        std::optional<Kind> kind;
        std::string description;
    };
    const std::vector<Case> cases = {
        {1000, 1000, Kind::widthNotDivisible,
         "Width must be divisible by 16 (got 1000). Please adjust to a multiple of 16."},
        {1000, 1024, Kind::widthNotDivisible,
         "Width must be divisible by 16 (got 1000). Please adjust to a multiple of 16."},
        {1024, 1000, Kind::heightNotDivisible,
         "Height must be divisible by 16 (got 1000). Please adjust to a multiple of 16."},
        {1024, 512, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        try {
            PipelineUtilities::validateDimensions(c.width, c.height, 16);
            // Reached when nothing was thrown, which is right just for the case without a kind; a
            // bad size that slips through fails here.
            EXPECT_FALSE(c.kind);
        } catch (const PipelineUtilities::DimensionError& e) {
            ASSERT_TRUE(c.kind);
            EXPECT_EQ(e.kind(), *c.kind);
            EXPECT_EQ(e.description(), c.description);
        }
    }
}

/// The tiny reference autoencoder of tests/data/vae (decodes [1, 4, h, w] to [1, 3, 4h, 4w]).
std::shared_ptr<AutoencoderKL> tinyVAE() {
    // The decoder's factor of 4 comes from the three block widths, with a doubling between
    // neighbours. normNumGroups must divide the widths 8 and 16.
    auto vae = std::make_shared<AutoencoderKL>(VAEConfig{.inChannels = 3,
                                                         .outChannels = 3,
                                                         .latentChannels = 4,
                                                         .scalingFactor = 0.3611f,
                                                         .shiftFactor = 0.1159f,
                                                         .blockOutChannels = {8, 16, 16},
                                                         .layersPerBlock = 1,
                                                         .normNumGroups = 4,
                                                         .sampleSize = 32,
                                                         .midBlockAddAttention = true});
    auto [tensors, metadata] = mx::load_safetensors(std::string(QUORVANE_TEST_DATA) + "/vae/tiny_vae.safetensors");
    std::map<std::string, mx::array> weights;
    // Four-dimensional tensors are convolution kernels stored as [out, in, h, w], while MLX
    // convolutions take [out, h, w, in]: [16, 8, 3, 3] becomes [16, 3, 3, 8]. Tensors of other
    // ranks keep their layout.
    for (auto& [name, t] : tensors) weights.emplace(name, t.ndim() == 4 ? mx::transpose(t, {0, 2, 3, 1}) : t);
    vae->update(weights);
    return vae;
}

TEST(PipelineUtilities, DecodeLatentsResamplesToExactlyTheRequestedSize) {
    auto vae = tinyVAE();
    // Large latents push the decoder beyond −1…1, so clipping shows.
    auto latents = mx::multiply(mx::random::normal({1, 4, 2, 3}, mx::float32, mx::random::key(7)), mx::array(4.0f));
    auto decoded = vae->decode(latents).first;  // [1, 3, 8, 12]
    ASSERT_EQ(decoded.shape(), (mx::Shape{1, 3, 8, 12}));
    // (x + 1) / 2 takes −1…1 to 0…1: a raw 0 becomes 0.5, and 1.8 becomes 1.4 and is clipped to 1.
    // The expectation starts from decode on the untouched latents, so decodeLatents may add no
    // latent scaling of its own.
    auto mapped =
        mx::clip(mx::divide(mx::add(decoded, mx::array(1.0f)), mx::array(2.0f)), mx::array(0.0f), mx::array(1.0f));
    auto source = quorvane::testing::values(mapped);
    auto raw = quorvane::testing::values(decoded);
    // Without a raw value outside the range, the comparison would pass even if decodeLatents did
    // not clip.
    ASSERT_TRUE(std::any_of(raw.begin(), raw.end(), [](float v) { return std::abs(v) > 1.0f; }));

    struct Case {
        int height, width;
    };
    // Same size (no resampling), twice (2 × 2 blocks), and factors that are not whole numbers.
    for (auto c : {Case{8, 12}, Case{16, 24}, Case{9, 13}, Case{5, 7}, Case{16, 12}}) {
        SCOPED_TRACE(std::to_string(c.height) + "x" + std::to_string(c.width));
        auto image = PipelineUtilities::decodeLatents(latents, *vae, c.height, c.width);
        ASSERT_EQ(image.shape(), (mx::Shape{1, 3, c.height, c.width}));
        auto got = quorvane::testing::values(image);
        for (int ch = 0; ch < 3; ++ch)
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    // Integer division picks the source pixel and rounds down, with no blending.
                    // For height 5, rows 0 to 4 read source rows 0, 1, 3, 4 and 6; for height 9,
                    // rows 0 and 1 both read source row 0.
                    int sy = y * 8 / c.height, sx = x * 12 / c.width;
                    // Flat index into [1, 3, 8, 12]: channel 1, row 2, column 3 is (8 + 2) × 12 +
                    // 3 = 123.
                    float want = source[size_t((ch * 8 + sy) * 12 + sx)];
                    ASSERT_FLOAT_EQ(got[size_t((ch * c.height + y) * c.width + x)], want)
                        << "at " << ch << "," << y << "," << x;
                    ASSERT_GE(want, 0.0f);
                    ASSERT_LE(want, 1.0f);
                }
    }
}

TEST(PipelineUtilities, EncodePromptGivesOneRowAtTheRealLength) {
    auto tokenizer = QwenTokenizer::load(std::string(QUORVANE_TEST_DATA) + "/tokenizer/bpe");
    // hiddenSize is the last dimension expected of the embeddings, and it equals 2 heads times
    // headDim 8.
    QwenTextEncoder encoder(QwenTextEncoderConfiguration{.vocabSize = 710,
                                                         .hiddenSize = 16,
                                                         .numHiddenLayers = 2,
                                                         .numAttentionHeads = 2,
                                                         .numKeyValueHeads = 1,
                                                         .intermediateSize = 32,
                                                         .ropeTheta = 10000.0f,
                                                         .maxPositionEmbeddings = 128,
                                                         .rmsNormEps = 1e-6f,
                                                         .promptDropIndex = 0,
                                                         .headDim = 8});
    std::map<std::string, mx::array> weights;
    // Random weights are enough, since shapes, dtype and mask are checked but no embedding values.
    // The fixed key keeps runs repeatable.
    for (auto& [path, p] : encoder.parameterMap())
        weights.emplace(path, mx::random::normal(p.shape(), mx::float32, mx::random::key(1)));
    encoder.update(weights);

    auto batch = tokenizer.encodeChat({"a red fox"}, 64);
    // Real tokens are marked 1 in the mask, so its sum is the length without padding. The encoded
    // prompt must have that length, not the limit of 64.
    int realLength = mx::sum(batch.attentionMask).item<int>();
    auto encoded = PipelineUtilities::encodePrompt("a red fox", tokenizer, encoder, 64);
    EXPECT_EQ(encoded.embeddings.shape(), (mx::Shape{1, realLength, 16}));
    EXPECT_EQ(encoded.mask.shape(), (mx::Shape{1, realLength}));
    EXPECT_EQ(encoded.mask.dtype(), mx::int32);
    // A sum equal to the length means the returned mask marks no position as padding.
    EXPECT_EQ(mx::sum(encoded.mask).item<int>(), realLength);
}

TEST(PipelineUtilities, DownloadProgressMessageTruncates) {
    kit::hub::Progress p;
    p.completedUnitCount = 3;
    p.totalUnitCount = 12;
    p.fractionCompleted = 0.25;
    EXPECT_EQ(PipelineUtilities::downloadProgressMessage(p), "Downloading: 3/12 files (25%)");
    // The percentage follows fractionCompleted and not the file counts, which still say 3 of 12.
    // Cutting 99.9 down to 99 keeps an unfinished download from showing 100%.
    p.fractionCompleted = 0.999;
    EXPECT_EQ(PipelineUtilities::downloadProgressMessage(p), "Downloading: 3/12 files (99%)");
}

}  // namespace
