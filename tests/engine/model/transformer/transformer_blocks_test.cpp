// The transformer's building blocks: rotary tables, the rotation, modulation paths.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/model/transformer/transformer_error.h"
#include "tests/support/array_values.h"
#include "engine/model/transformer/z_image_attention_utils.h"
#include "engine/model/transformer/z_image_final_layer.h"
#include "engine/model/transformer/z_image_rope_embedder.h"
#include "engine/model/transformer/z_image_timestep_embedder.h"
#include "engine/model/transformer/z_image_transformer_block.h"

namespace mx = mlx::core;
using namespace zimage;

namespace {

using quorvane::testing::maxAbsDifference;
using quorvane::testing::values;

TEST(ZImageRopeEmbedder, TablesAreIdentityAtPositionZeroAndRotateAtPositionOne) {
    ZImageRopeEmbedder rope(256.0f, {32, 48, 48}, {1536, 512, 512});
    auto zeros = rope(mx::zeros({5, 3}, mx::int32));
    EXPECT_EQ(zeros.shape(), (mx::Shape{5, 64, 2}));
    EXPECT_EQ(zeros.dtype(), mx::float32);
    // The 64 entries per position are (32 + 48 + 48) / 2 pairs of (cos, sin). Angle 0 gives (1, 0)
    // exactly, hence the comparison with 0.0f.
    auto pairs = mx::reshape(zeros, {-1, 2});
    EXPECT_EQ(maxAbsDifference(mx::take(pairs, 0, 1), mx::ones({5 * 64})), 0.0f);
    EXPECT_EQ(maxAbsDifference(mx::take(pairs, 1, 1), mx::zeros({5 * 64})), 0.0f);

    // frequency_1 of the first axis is 256^(−2/32) = 0.70710…: head features 2 and 3
    // of a query (1, 0) become (cos, sin) of it at id 1; id 0 leaves everything as is.
    auto table = rope(mx::array({1, 0, 0, 0, 0, 0}, {2, 3}));
    // Head features 0–31 belong to the first axis, 32–79 to the second and 80–127 to the third.
    // Feature 100 therefore turns with the third id, which is 0 at both positions, and has to stay
    // at 0.5.
    std::vector<float> q(128, 0.0f);
    q[2] = 1.0f;
    q[100] = 0.5f;
    auto query = mx::broadcast_to(mx::array(q.data(), {1, 1, 1, 128}), {1, 2, 1, 128});
    auto [rq, rk] = ZImageAttentionUtils::applyComplexRoPEBLHD(query, query, table);
    auto got = values(rq);
    EXPECT_NEAR(got[2], 0.7602446f, 1e-6);
    EXPECT_NEAR(got[3], 0.6496369f, 1e-6);
    EXPECT_EQ(values(rk), got);
    // The second position has ids (0, 0, 0), so its 128 features must come back bit for bit.
    std::vector<float> second(got.begin() + 128, got.end());
    EXPECT_EQ(second, q);
}

TEST(ZImageRopeEmbedder, RejectsMismatchedAxesAndBadIds) {
    // Each axis needs both a width and a table length; three widths with two lengths are refused
    // at construction.
    EXPECT_THROW(ZImageRopeEmbedder(256.0f, {8, 12, 12}, {16, 16}), TransformerError);
    ZImageRopeEmbedder rope(256.0f, {8, 12, 12}, {16, 16, 16});
    // Ids must have one column per axis, so two columns fail for a three-axis table.
    EXPECT_THROW(rope(mx::zeros({4, 2}, mx::int32)), TransformerError);
}

TEST(ZImageTimestepEmbedder, TimestepZeroGivesCosinesThenSines) {
    // With mlp.0 and mlp.2 identities the output is SiLU of the sinusoidal features.
    ZImageTimestepEmbedder embedder(256, 256);
    auto eye = mx::eye(256);
    embedder.update(std::map<std::string, mx::array>{{"mlp.0.weight", eye}, {"mlp.2.weight", eye}});
    auto out = values(embedder(mx::array({0.0f})));
    ASSERT_EQ(out.size(), 256u);
    // At timestep 0 every angle is 0: the first 128 features are cos 0 = 1 and the rest sin 0 = 0.
    // SiLU(x) = x / (1 + e^−x) turns these into about 0.731 and 0.
    float silu1 = 1.0f / (1.0f + std::exp(-1.0f));
    for (int k = 0; k < 256; ++k) EXPECT_NEAR(out[k], k < 128 ? silu1 : 0.0f, 1e-6) << k;
}

// Both widths are 8/3 of the input width, rounded down: 3840 gives 10240 exactly, and 100 gives
// 266.67, so 266.
TEST(ZImageFeedForward, HiddenWidthRule) {
    EXPECT_EQ(ZImageFeedForward::hiddenDimFor(3840), 10240);
    EXPECT_EQ(ZImageFeedForward::hiddenDimFor(100), 266);
    EXPECT_EQ(ZImageTransformerBlock(0, 100, 4, 4, 1e-5f, false, false).feedForward->hiddenDim, 266);
}

class ZImageTransformerBlockTest : public ::testing::Test {
protected:
    static constexpr int dim = 32;
    // The fixed keys give the same tensors in each test of the fixture and leave the global random
    // state alone.
    mx::array x = mx::random::normal({2, 5, dim}, mx::float32, mx::random::key(1));
    // The remainder keeps the ids in 0–6, inside the tables of 16, while still mixing the axes:
    // the rows start (0, 1, 2), (3, 4, 5), (6, 0, 1). The axis widths 4 + 6 + 6 = 16 match the
    // head width of 32 / 2.
    mx::array freqs = ZImageRopeEmbedder(
        256.0f, {4, 6, 6}, {16, 16, 16})(mx::reshape(mx::remainder(mx::arange(15, mx::int32), mx::array(7)), {5, 3}));
    mx::array conditioning = mx::random::normal({1, dim}, mx::float32, mx::random::key(2));
};

TEST_F(ZImageTransformerBlockTest, UnmodulatedBlockIgnoresConditioning) {
    ZImageTransformerBlock block(0, dim, 2, 2, 1e-5f, true, false);
    // With the last constructor flag false there is no modulation layer, so passing a conditioning
    // must not change a single bit.
    EXPECT_TRUE(block.adaLNModulation.empty());
    EXPECT_EQ(maxAbsDifference(block(x, std::nullopt, freqs, conditioning), block(x, std::nullopt, freqs)), 0.0f);
}

TEST_F(ZImageTransformerBlockTest, ZeroScalesAndSaturatedGatesEqualThePlainPath) {
    ZImageTransformerBlock block(0, dim, 2, 2, 1e-5f, true, true);
    // Chunks c0 … c3: scale 0, gate tanh(50) = 1, scale 0, gate 1.
    auto bias = mx::concatenate({mx::zeros({dim}), mx::full({dim}, 50.0f), mx::zeros({dim}), mx::full({dim}, 50.0f)});
    // A zero weight removes the influence of the conditioning, leaving the bias alone to set the
    // four chunks of 32 values.
    block.update(std::map<std::string, mx::array>{{"adaLN_modulation.0.weight", mx::zeros({4 * dim, dim})},
                                                  {"adaLN_modulation.0.bias", bias}});
    auto modulated = block(x, std::nullopt, freqs, conditioning);
    auto plain = block(x, std::nullopt, freqs);  // no conditioning: the plain path
    EXPECT_LT(maxAbsDifference(modulated, plain), 1e-6f);
    // A real modulation changes the result.
    block.update(std::map<std::string, mx::array>{{"adaLN_modulation.0.bias", mx::ones({4 * dim})}});
    EXPECT_GT(maxAbsDifference(block(x, std::nullopt, freqs, conditioning), plain), 1e-3f);
}

TEST_F(ZImageTransformerBlockTest, FinalLayerWithZeroModulationIsLinearOfNorm) {
    ZImageFinalLayer layer(dim, 12);
    // The final layer's modulation has only 32 outputs, against 4 · 32 in a block. Zeroing its
    // weight has to leave plain linear(norm(x)), with the bias of ones included on both sides.
    layer.update(std::map<std::string, mx::array>{{"adaLN_modulation.1.weight", mx::zeros({dim, dim})},
                                                  {"linear.bias", mx::ones({12})}});
    auto out = layer(x, conditioning);
    EXPECT_EQ(out.shape(), (mx::Shape{2, 5, 12}));
    EXPECT_LT(maxAbsDifference(out, (*layer.linear)((*layer.normFinal)(x))), 1e-6f);
}

}  // namespace
