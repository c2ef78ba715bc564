// The diffusion transformer: golden outputs of a tiny model, sizes of the real
// one, patching, pad tokens, loaders and the memoised layout.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/model/transformer/patch_tokens.h"
#include "engine/model/transformer/transformer_error.h"
#include "tests/support/array_values.h"
#include "tests/support/golden_weights.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "tests/support/tiny_snapshot.h"

namespace mx = mlx::core;
using namespace zimage;

namespace {

// Sizes written out by hand in the tests below follow from this configuration: tokens are 64 wide
// and caption features 32 wide. Changing it means changing those literals as well as the golden
// data.
ZImageTransformerConfig tinyConfig() {
    return ZImageTransformerConfig::decode(quorvane::testing::TinyConfigs().transformer);
}

using quorvane::testing::pattern;

void fillWeights(ZImageTransformer2DModel& model) { quorvane::testing::fillGoldenWeights(model); }

using quorvane::testing::maxAbsDifference;
using quorvane::testing::values;

// Built on first use and then shared, so the returned reference stays valid for the whole run.
// Both the parameter range and the test names read it while gtest registers the suite, and a
// function-local static is ready whenever that happens.
const std::vector<quorvane::testing::TransformerGoldenCase>& goldenCases() {
    static const auto cases = quorvane::testing::transformerGoldenCases();
    return cases;
}

// Comparing whole maps catches a missing path, an extra path and a wrong shape in one check. The
// shapes are copied into plain vectors because the expected table holds them that way.
TEST(ZImageTransformer2DModel, ParameterPathsAndShapesMatchTheCheckpointLayout) {
    ZImageTransformer2DModel model(tinyConfig());
    std::map<std::string, std::vector<int>> got;
    for (auto& [path, a] : model.parameterMap()) got[path] = std::vector<int>(a.shape().begin(), a.shape().end());
    EXPECT_EQ(got, quorvane::testing::transformerGoldenParameterShapes());
}

// The parameter is an index into goldenCases(), not a case itself, so the range and the name
// generator must both use that same list.
class TinyTransformerGolden : public ::testing::TestWithParam<int> {};

TEST_P(TinyTransformerGolden, MatchesTheReferenceComputation) {
    const auto& c = goldenCases()[GetParam()];
    ZImageTransformer2DModel model(tinyConfig());
    fillWeights(model);
    // Only the cases that ask for pad tokens set them; 64 is the token width of the tiny model,
    // and the case's expected output depends on this choice.
    if (c.padTokens)
        model.setPadTokens(quorvane::testing::goldenImagePadToken(64), quorvane::testing::goldenCaptionPadToken(64));

    auto out = model.forward(c.latents, c.timestep, c.prompt);
    // Counted from the end because latents may come with or without a frame axis. The result is
    // four-dimensional either way, as the shape check below demands.
    int height = c.latents.shape(-2), width = c.latents.shape(-1);
    EXPECT_EQ(out.shape(), (mx::Shape{c.latents.shape(0), 16, height, width}));
    auto got = values(out);
    // Stops the test on a size mismatch, since the loop below indexes the expected values with the
    // result's length and would run past their end.
    ASSERT_EQ(got.size(), c.output.size());
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - c.output[i]));
    EXPECT_LT(worst, 1e-4f);
}

// A case added to the golden list becomes a test without an edit here. Its name ends up in the
// test name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TinyTransformerGolden, ::testing::Range(0, int(goldenCases().size())),
                         [](const auto& info) { return goldenCases()[info.param].name; });

TEST(ZImageTransformer2DModel, RealConfigurationHasTheImpliedParameterCount) {
    ZImageTransformerConfig c{.inChannels = 16,
                              .dim = 3840,
                              .nLayers = 30,
                              .nRefinerLayers = 2,
                              .nHeads = 30,
                              .nKVHeads = 30,
                              .normEps = 1e-5f,
                              .qkNorm = true,
                              .capFeatDim = 2560,
                              .ropeTheta = 256.0f,
                              .tScale = 1000.0f,
                              .axesDims = {32, 48, 48},
                              .axesLens = {1536, 512, 512}};
    ZImageTransformer2DModel model(c);  // placeholders only: nothing is evaluated
    // The feed-forward width is 3840 · 8 / 3 = 10240, a head has 3840 / 30 = 128 values, which is
    // also 32 + 48 + 48 of the rotary axes, and a patch has 2 · 2 · 16 = 64. They are 64-bit
    // because the total, 6,154,901,056, does not fit in 32 bits.
    int64_t dim = 3840, hidden = 10240, cond = 256, patch = 64, headDim = 128;
    // Four square attention projections without bias, the query and key norms of one head's width,
    // four norms of the model width, and three feed-forward matrices: 176,962,816 values.
    int64_t plainBlock = 4 * dim * dim + 2 * headDim + 4 * dim + 3 * dim * hidden;
    // Modulation adds one linear layer with bias from the 256 conditioning values to four vectors
    // of the model width, which brings a block to 180,910,336.
    int64_t modulatedBlock = plainBlock + cond * 4 * dim + 4 * dim;
    // Of the four refiner blocks only two are modulated, as are all 30 main layers. The sum has no
    // term for pad tokens.
    int64_t expected = (256 * 1024 + 1024) + (1024 * cond + cond)    // timestep embedder
                       + (patch * dim + dim)                         // patch embedder
                       + (dim * patch + patch) + (cond * dim + dim)  // final layer
                       + 2560 + (2560 * dim + dim)                   // caption embedder
                       + 2 * modulatedBlock + 2 * plainBlock + 30 * modulatedBlock;
    int64_t count = 0;
    // An array's size comes from its shape alone, so counting does not allocate or compute any of
    // the weights.
    for (auto& [path, a] : model.parameters()) count += int64_t(a.size());
    EXPECT_EQ(count, expected);
    EXPECT_EQ(model.layers[0]->feedForward->hiddenDim, 10240);
    EXPECT_EQ(model.layers[0]->attention->headDim, 128);
    EXPECT_EQ(model.allXEmbedder.at("2-1")->inputDims(), 64);
}

TEST(ZImageTransformer2DModel, PatchifyThenUnpatchifyGivesTheLatentsBack) {
    // Random values make a swapped axis visible, and the unequal sides 6 and 10 keep rows and
    // columns from being confused.
    auto latents = mx::random::normal({2, 16, 1, 6, 10});
    // The arguments after the latents count tokens along frames, rows and columns: 6 / 2 = 3 and
    // 10 / 2 = 5, hence 15 tokens.
    auto tokens = patchify(latents, 1, 3, 5);
    EXPECT_EQ(tokens.shape(), (mx::Shape{2, 15, 64}));
    // Token features: patch row, patch column, then channel (fastest). Token (0, 1)
    // of batch 1, feature 16 + 2 is channel 2 at row 0, column 1 of its patch.
    auto feature = mx::slice(tokens, {1, 1, 18}, {2, 2, 19});
    // Token (0, 1) starts at latent column 2, so column 1 of its patch is latent column 3. The
    // feature index is (0 · 2 + 1) · 16 + 2 = 18.
    auto pixel = mx::slice(latents, {1, 2, 0, 0, 3}, {2, 3, 1, 1, 4});
    EXPECT_EQ(mx::reshape(feature, {}).item<float>(), mx::reshape(pixel, {}).item<float>());
    // No tolerance is needed: both directions only move values about, so the round trip must be
    // exact.
    EXPECT_EQ(maxAbsDifference(unpatchify(tokens, 1, 3, 5, 16), latents), 0.0f);
}

TEST(ZImageTransformer2DModel, SetPadTokensKeepsTheFirstRowAsOneAxis) {
    ZImageTransformer2DModel model(tinyConfig());
    // Row 0 holds 0 … 63 and row 1 holds 64 … 127, so the values tell which row was kept.
    auto rows = mx::reshape(mx::arange(128, mx::float32), {2, 64});
    model.setPadTokens(mx::take(rows, mx::array({1}), 0), rows);  // [1, 64] and [2, 64]
    ASSERT_TRUE(model.xPadToken && model.capPadToken);
    EXPECT_EQ(model.xPadToken->shape(), (mx::Shape{64}));
    EXPECT_EQ(maxAbsDifference(*model.xPadToken, mx::take(rows, 1, 0)), 0.0f);
    EXPECT_EQ(maxAbsDifference(*model.capPadToken, mx::take(rows, 0, 0)), 0.0f);
    // A missing argument leaves the stored token as it was, while a token with two leading axes is
    // reduced to the plain [64] vector.
    model.setPadTokens(std::nullopt, mx::reshape(mx::ones({64}), {1, 1, 64}));
    EXPECT_EQ(maxAbsDifference(*model.xPadToken, mx::take(rows, 1, 0)), 0.0f);
    EXPECT_EQ(maxAbsDifference(*model.capPadToken, mx::ones({64})), 0.0f);
}

TEST(ZImageTransformer2DModel, LoadersReplaceNamedTensorsAndSkipMissingOnes) {
    ZImageTransformer2DModel model(tinyConfig());
    // Copying an array shares its identity, which lets the test tell later whether the bias was
    // replaced or left alone.
    auto oldBias = *model.capEmbedLinear->bias;
    ZImageTransformer2DModel::Weights weights{
        {"cap_embedder.0.weight", mx::full({32}, 2.0f, mx::bfloat16)},
        {"cap_embedder.1.weight", mx::zeros({64, 32})},
        {"all_x_embedder.2-1.bias", mx::full({64}, 3.0f)},
        {"all_final_layer.2-1.adaLN_modulation.1.weight", mx::ones({64, 64})},
    };
    model.loadCapEmbedderWeights(weights);
    model.loadXEmbedderWeights(weights, 64, 8);
    model.loadFinalLayerWeights(weights, 64, 8);
    // The loader takes over the tensor's own type and does not convert it to that of the parameter
    // it replaces.
    EXPECT_EQ(model.capEmbedNorm->weight.dtype(), mx::bfloat16);
    EXPECT_EQ(maxAbsDifference(model.capEmbedLinear->weight, mx::zeros({64, 32})), 0.0f);
    // The weights have no entry for this bias, so the very same array must still be there; equal
    // values alone would not prove that.
    EXPECT_EQ(model.capEmbedLinear->bias->id(), oldBias.id());
    EXPECT_EQ(maxAbsDifference(*model.allXEmbedder.at("2-1")->bias, mx::full({64}, 3.0f)), 0.0f);
    EXPECT_EQ(maxAbsDifference(model.allFinalLayer.at("2-1")->adaLNModulation->linear->weight, mx::ones({64, 64})),
              0.0f);
    // Without the "2-1" entries the loaders do nothing and the forward pass gives zeros.
    model.allXEmbedder.clear();
    model.loadXEmbedderWeights(weights, 64, 8);
    auto latents = mx::ones({1, 16, 4, 4}, mx::bfloat16);
    auto out = model.forward(latents, mx::array({0.5f}), mx::ones({1, 3, 32}));
    EXPECT_EQ(out.shape(), latents.shape());
    EXPECT_EQ(out.dtype(), mx::bfloat16);
    EXPECT_EQ(maxAbsDifference(out, mx::zeros({1, 16, 4, 4})), 0.0f);
    // No layout was stored, so the forward pass returned its zeros without building one.
    EXPECT_FALSE(model.cacheKey.has_value());
}

TEST(ZImageTransformer2DModel, LayoutIsBuiltOncePerShape) {
    ZImageTransformer2DModel model(tinyConfig());
    auto prompt = mx::ones({1, 7, 32});
    auto t = mx::array({0.5f});
    model.forward(mx::zeros({1, 16, 8, 8}), t, prompt);
    // The layout is stored while the graph is being built, so nothing has to be evaluated first.
    // An unchanged array identity on the next call shows that the tables were reused.
    auto first = model.cache->unifiedFreqsCis.id();
    model.forward(mx::zeros({1, 16, 8, 8}), t, prompt);
    EXPECT_EQ(model.cache->unifiedFreqsCis.id(), first);
    // Another batch size (guidance on) rebuilds.
    model.forward(mx::zeros({2, 16, 8, 8}), t, mx::ones({2, 7, 32}));
    EXPECT_NE(model.cache->unifiedFreqsCis.id(), first);
    EXPECT_EQ(model.cacheKey->batch, 2);
    model.clearCache();
    EXPECT_FALSE(model.cache || model.cacheKey);
}

TEST(ZImageTransformer2DModel, ResultShapesAndLayoutOfFullSizeLatents) {
    // Shapes only: the graph is built, never evaluated.
    ZImageTransformer2DModel model(tinyConfig());
    auto out = model.forward(mx::zeros({1, 16, 128, 128}), mx::array({0.5f}), mx::zeros({1, 20, 32}));
    EXPECT_EQ(out.shape(), (mx::Shape{1, 16, 128, 128}));
    // Captions are padded to a multiple of 32: 20 tokens need 12 more. The image gives 64 · 64 =
    // 4096 tokens, already a multiple, so it gets none, and the joint sequence is 4096 + 32 = 4128
    // long.
    EXPECT_EQ(model.cache->capPad, 12);
    EXPECT_EQ(model.cache->capSeqLen, 32);
    EXPECT_EQ(model.cache->imageTokens, 4096);
    EXPECT_EQ(model.cache->imgPad, 0);
    EXPECT_EQ(model.cache->unifiedFreqsCis.shape(0), 4128);
    // The single frame axis is accepted on input and dropped from the result.
    auto frames = model.forward(mx::zeros({2, 16, 1, 64, 64}), mx::array({0.5f}), mx::zeros({2, 20, 32}));
    EXPECT_EQ(frames.shape(), (mx::Shape{2, 16, 64, 64}));
}

TEST(ZImageTransformer2DModel, ImageBeyondTheRotaryTablesIsATypedError) {
    auto config = tinyConfig();
    config.axesLens = {1536, 8, 8};
    ZImageTransformer2DModel model(config);
    // The limit counts tokens, not latent pixels: 16 / 2 = 8 just fits tables of length 8, while
    // 18 / 2 = 9 does not. The error comes while the graph is built, so no evaluation is needed to
    // see it.
    EXPECT_NO_THROW(model.forward(mx::zeros({1, 16, 16, 16}), mx::array({0.5f}), mx::ones({1, 4, 32})));
    EXPECT_THROW(model.forward(mx::zeros({1, 16, 16, 18}), mx::array({0.5f}), mx::ones({1, 4, 32})), TransformerError);
}

}  // namespace
