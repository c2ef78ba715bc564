/*
 * Checks the control transformer on a tiny seeded model in two ways: against a forward pass
 * written out step by step from the model's own submodules, and against a plain transformer that
 * shares its base weights. Model, inputs and pad tokens are drawn from MLX's global random state,
 * which is reseeded before each of these draws, so a changed order of random calls changes the
 * numbers. Further tests cover the default configuration, the stacked form of the hints, missing
 * submodules and the weight loaders.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/model/transformer/transformer_cache_builder.h"
#include "engine/model/transformer/transformer_error.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"

namespace mx = mlx::core;
using namespace zimage;

namespace {

// The axis widths 4 + 6 + 6 must equal the head width 32 / 2 = 16. Control has 5 channels against
// 4 for the latents, so their embedders take 20 and 16 inputs and cannot be swapped unnoticed. Two
// places among four layers leave layers 1 and 3 without a hint.
ZImageControlTransformerConfig tinyConfig(bool addControlNoiseRefiner = true) {
    return ZImageControlTransformerConfig{.inChannels = 4,
                                          .dim = 32,
                                          .nLayers = 4,
                                          .nRefinerLayers = 2,
                                          .nHeads = 2,
                                          .nKVHeads = 2,
                                          .normEps = 1e-5f,
                                          .qkNorm = true,
                                          .capFeatDim = 24,
                                          .ropeTheta = 256.0f,
                                          .tScale = 1000.0f,
                                          .axesDims = {4, 6, 6},
                                          .axesLens = {64, 16, 16},
                                          .controlLayersPlaces = {0, 2},
                                          .controlRefinerLayersPlaces = {0, 1},
                                          .controlInDim = 5,
                                          .addControlNoiseRefiner = addControlNoiseRefiner};
}

/// A tiny model whose every parameter (biases and norm weights included) is seeded and non-trivial.
std::shared_ptr<ZImageControlTransformer2DModel> tinyModel(bool addControlNoiseRefiner = true) {
    // Reseeding makes two calls return identical weights, which the comparison with
    // addControlNoiseRefiner switched off depends on.
    mx::random::seed(11);
    auto model = std::make_shared<ZImageControlTransformer2DModel>(tinyConfig(addControlNoiseRefiner));
    std::map<std::string, mx::array> perturbed;
    // One-axis parameters are the biases and norm weights. Constant starting values such as zeros
    // or ones could hide a skipped bias or norm, so noise is added to them; the matrices keep
    // their initial values.
    for (auto& [path, p] : model->parameters())
        perturbed.emplace(path,
                          p.ndim() == 1 ? mx::add(p, mx::multiply(mx::array(0.3f), mx::random::normal(p.shape()))) : p);
    model->update(perturbed);
    return model;
}

struct Inputs {
    mx::array latents, timestep, prompt, control;
};

/// Latents [2, 4, side, side] with a caption of capLen tokens and a control context of batch 1.
Inputs inputs(int side, int capLen) {
    // The seed makes equal arguments give equal inputs. Timestep and control have batch 1 while
    // latents and prompt have batch 2, so the forward pass also has to broadcast.
    mx::random::seed(5);
    return {mx::random::normal({2, 4, side, side}), mx::array({0.3f}), mx::random::normal({2, capLen, 24}),
            mx::random::normal({1, 5, 1, side, side})};
}

float maxAbsDifference(const mx::array& a, const mx::array& b) {
    // Subtraction broadcasts, so this does not notice differing shapes; where the shape matters, a
    // test checks it separately.
    return mx::max(mx::abs(mx::subtract(a, b))).item<float>();
}

/// [B, C, 1, H, W] → [B, tokens, 4·C], patches of 2 × 2, channel fastest.
mx::array patches(const mx::array& x) {
    // The reshape below drops the frame axis, which works only while it is 1. Latents [2, 4, 1, 8,
    // 8] become [2, 16, 16]: 4 · 4 patches of 2 · 2 · 4 values.
    const int b = x.shape(0), c = x.shape(1), h = x.shape(3) / 2, w = x.shape(4) / 2;
    // The axes go from (b, c, h, 2, w, 2) to (b, h, w, 2, 2, c), which keeps each patch together
    // with the channel last.
    auto t = mx::transpose(mx::reshape(x, {b, c, h, 2, w, 2}), {0, 2, 4, 3, 5, 1});
    return mx::reshape(t, {b, h * w, 4 * c});
}

/// Pads tokens [B, n, F] to `length` with the last token, then puts `padToken` on the padding.
mx::array padTokens(const mx::array& tokens, int length, const kit::nn::Linear& embed,
                    const std::optional<mx::array>& padToken) {
    const int n = tokens.shape(1);
    // The padding starts as copies of the last token and passes through the embedding. Without a
    // pad token those embedded copies remain as they are.
    auto last = mx::slice(tokens, {0, n - 1, 0}, {tokens.shape(0), n, tokens.shape(2)});
    auto padded = mx::concatenate({tokens, mx::repeat(last, length - n, 1)}, 1);
    auto e = embed(padded);
    if (!padToken || length == n) return e;
    auto head = mx::slice(e, {0, 0, 0}, {e.shape(0), n, e.shape(2)});
    // The pad token has the model width, not the patch width, so it can only be put in after the
    // embedding.
    return mx::concatenate(
        {head, mx::broadcast_to(mx::reshape(*padToken, {1, 1, -1}), {e.shape(0), length - n, e.shape(2)})}, 1);
}

/// The control forward written out from its equations, with the hints kept as a list.
mx::array referenceForward(ZImageControlTransformer2DModel& m, const Inputs& in, float scale) {
    // Image and control tokens are embedded, the control stream is advanced to collect hints, and
    // the scaled hints are added to the main stream, first in the refiner stage and then in the
    // layer stage. Any change to the order of these steps in the model has to be repeated here.
    const int b = in.latents.shape(0), hSide = in.latents.shape(2), wSide = in.latents.shape(3);
    const int capLen = in.prompt.shape(1);
    auto layout = TransformerCacheBuilder::build(b, hSide, wSide, 1, capLen, 2, 1, m.ropeEmbedder);
    // Viewing a block as its base type makes the call run the ordinary transformer step, without
    // the hint handling of the derived blocks, so that this function adds the hints itself.
    const auto& blockOf = [](const auto& block) -> const ZImageTransformerBlock& { return *block; };
    // 1000 is the tScale of tinyConfig and has to change with it.
    auto tEmb = (*m.tEmbedder)(mx::multiply(in.timestep, mx::array(1000.0f)));

    auto x =
        padTokens(patches(mx::expand_dims(in.latents, 2)), layout.imgSeqLen, *m.allXEmbedder.at("2-1"), m.xPadToken);
    // The caption is padded before norm and projection: for 20 tokens the last one is repeated 12
    // times. The pad token then replaces the projected copies, as it does for the image.
    auto promptPadded = mx::concatenate(
        {in.prompt, mx::repeat(mx::slice(in.prompt, {0, capLen - 1, 0}, {b, capLen, 24}), layout.capPad, 1)}, 1);
    auto cap = (*m.capEmbedLinear)((*m.capEmbedNorm)(promptPadded));
    if (m.capPadToken && layout.capPad > 0) {
        auto head = mx::slice(cap, {0, 0, 0}, {b, capLen, 32});
        cap = mx::concatenate(
            {head, mx::broadcast_to(mx::reshape(*m.capPadToken, {1, 1, -1}), {b, static_cast<int>(layout.capPad), 32})},
            1);
    }
    // Control tokens have their own embedder but share the image's pad token.
    auto control = padTokens(patches(in.control), layout.imgSeqLen, *m.controlAllXEmbedder.at("2-1"), m.xPadToken);

    // Refiner stage: block 0 reads the image tokens, each block leaves one hint.
    std::vector<mx::array> refinerHints;
    // Control has batch 1 and x batch 2; the addition broadcasts control over the batch. Here x
    // must still be the embedded image, before any noise refiner block has touched it.
    auto s = mx::add((*m.controlNoiseRefiner[0]->beforeProj)(control), x);
    for (const auto& block : m.controlNoiseRefiner) {
        s = blockOf(block)(s, std::nullopt, layout.imgFreqs, tEmb);
        // The projection only produces the hint; the next block continues from the unprojected s.
        refinerHints.push_back((*block->afterProj)(s));
    }
    for (size_t i = 0; i < m.noiseRefiner.size(); ++i) {
        x = blockOf(m.noiseRefiner[i])(x, std::nullopt, layout.imgFreqs, tEmb);
        // A hint is added after its block has run, so the first block works on an uninfluenced x
        // and its hint reaches the second.
        x = mx::add(x, mx::multiply(refinerHints[i], mx::array(scale)));  // refiner places 0, 1
    }
    // The context refiner is called without the time embedding, as its blocks have no modulation.
    for (const auto& block : m.contextRefiner) cap = (*block)(cap, std::nullopt, layout.capFreqs);
    auto unified = mx::concatenate({x, cap}, 1);

    // Layer stage: the refined control tokens followed by the caption; block 0 reads the unified stream.
    std::vector<mx::array> hints;
    // Here s is the output of the refiner stage, not the raw control embedding, and cap is already
    // refined. The unified stream is read before its first layer, so the control layers depend on
    // its starting state alone.
    s = mx::add((*m.controlLayers[0]->beforeProj)(mx::concatenate({s, cap}, 1)), unified);
    for (const auto& block : m.controlLayers) {
        s = blockOf(block)(s, std::nullopt, layout.unifiedFreqsCis, tEmb);
        hints.push_back((*block->afterProj)(s));
    }
    for (size_t i = 0; i < m.layers.size(); ++i) {
        unified = blockOf(m.layers[i])(unified, std::nullopt, layout.unifiedFreqsCis, tEmb);
        // Layer 0 receives hint 0 and layer 2 hint 1; layers 1 and 3 run without one.
        if (i % 2 == 0) unified = mx::add(unified, mx::multiply(hints[i / 2], mx::array(scale)));  // places 0, 2
    }

    // Only the real image tokens are kept. For 8 × 8 latents these are the first 16 of 64; the 16
    // padding tokens and the 32 of the caption are dropped.
    auto y = mx::slice(unified, {0, 0, 0}, {b, static_cast<int>(layout.imageTokens), 32});
    y = (*m.allFinalLayer.at("2-1"))(y, tEmb);
    const int h = hSide / 2, w = wSide / 2;
    // This undoes patches(): (b, h, w, 2, 2, c) goes back to (b, c, h, 2, w, 2), after which each
    // pair of grid and patch axes merges into a full side.
    y = mx::reshape(y, {b, h, w, 2, 2, 4});
    return mx::reshape(mx::transpose(y, {0, 5, 1, 3, 2, 4}), {b, 4, hSide, wSide});
}

}  // namespace

TEST(ZImageControlTransformerTest, DefaultConfigurationBuildsTheControlNetwork) {
    ZImageControlTransformerConfig config;
    EXPECT_EQ(config.controlLayersPlaces.size(), 15u);
    // Fifteen places ending at 28 are every second layer, starting at 0.
    EXPECT_EQ(config.controlLayersPlaces.back(), 28);
    EXPECT_EQ(config.controlRefinerLayersPlaces, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(config.controlInDim, 33);

    ZImageControlTransformer2DModel model(config);  // lazily initialised: nothing is evaluated
    EXPECT_EQ(model.controlLayers.size(), 15u);
    EXPECT_EQ(model.controlNoiseRefiner.size(), 2u);
    // A linear weight is stored as [outputs, inputs]; the input is one 2 × 2 patch of 33 control
    // channels, 4 · 33 = 132.
    EXPECT_EQ(model.controlAllXEmbedder.at("2-1")->weight.shape(), (mx::Shape{3840, 132}));
    // A block id is the index of the hint that layer consumes: layer 28 takes hint 14, and odd
    // layers have no id.
    for (size_t i = 0; i < model.layers.size(); ++i)
        EXPECT_EQ(model.layers[i]->blockId, i % 2 == 0 ? std::optional<int>(int(i / 2)) : std::nullopt)
            << "layer " << i;
    EXPECT_EQ(model.noiseRefiner[0]->blockId, 0);
    EXPECT_EQ(model.noiseRefiner[1]->blockId, 1);

    auto params = model.parameterMap();
    // The paths are the names a weight file has to match. The caption projection is listed here as
    // capEmbedLinear, whereas its loader reads the key cap_embedder.1.
    for (const auto* path : {"control_noise_refiner.0.before_proj.weight", "control_layers.0.before_proj.bias",
                             "control_layers.14.after_proj.weight", "control_layers.3.adaLN_modulation.0.weight",
                             "control_layers.3.attention.norm_k.weight", "layers.29.feed_forward.w3.weight",
                             "control_all_x_embedder.2-1.bias", "capEmbedLinear.weight"})
        EXPECT_TRUE(params.count(path)) << path;
    // Only the first control block of a stage has before_proj, because only that one mixes in the
    // main stream.
    EXPECT_FALSE(params.count("control_layers.1.before_proj.weight"));
    EXPECT_FALSE(params.count("context_refiner.0.adaLN_modulation.0.weight"));
    EXPECT_EQ(params.at("control_layers.1.feed_forward.w1.weight").shape(), (mx::Shape{10240, 3840}));
}

TEST(ZImageControlTransformerTest, ForwardMatchesTheControlEquations) {
    // 8 × 8 latents: 16 image tokens padded by 16; 20 caption tokens padded by 12; pad tokens set.
    auto model = tinyModel();
    mx::random::seed(3);
    // Two separate draws give the image and the caption different pad tokens, so mixing them up
    // would change the output.
    model->setPadTokens(mx::random::normal({1, 32}), mx::random::normal({1, 32}));
    auto in = inputs(8, 20);
    auto out = model->forward(in.latents, in.timestep, in.prompt, in.control, 0.7f);
    ASSERT_EQ(out.shape(), in.latents.shape());
    EXPECT_LT(maxAbsDifference(out, referenceForward(*model, in, 0.7f)), 1e-4f);
    // Five-axis latents give the same four-axis result.
    auto out5 = model->forward(mx::expand_dims(in.latents, 2), in.timestep, in.prompt, in.control, 0.7f);
    EXPECT_LT(maxAbsDifference(out5, out), 1e-5f);
}

TEST(ZImageControlTransformerTest, StackedBlocksCarryTheHintsAndStreamOfTheListForm) {
    auto model = tinyModel();
    mx::random::seed(7);
    const auto control = mx::random::normal({1, 16, 32}), x = mx::random::normal({2, 16, 32});
    const auto cond = mx::random::normal({2, 32});
    const auto& blocks = model->controlNoiseRefiner;  // blocks 0 and 1

    // The first block gets the bare control tokens and the second gets the first one's whole
    // result. The final stack holds hint 0, hint 1 and then the running stream, hence 3 entries
    // for 2 blocks; the batch of 2 comes from x, since control has batch 1.
    auto stacked = (*blocks[0])(control, x, std::nullopt, std::nullopt, cond);
    stacked = (*blocks[1])(stacked, x, std::nullopt, std::nullopt, cond);
    std::vector<mx::array> hints;
    // In the list form the stream is the return value and each call appends one hint.
    auto stream = blocks[0]->advance(control, x, std::nullopt, std::nullopt, cond, hints);
    stream = blocks[1]->advance(stream, x, std::nullopt, std::nullopt, cond, hints);

    ASSERT_EQ(stacked.shape(), (mx::Shape{3, 2, 16, 32}));
    ASSERT_EQ(hints.size(), 2u);
    for (int i = 0; i < 2; ++i) EXPECT_LT(maxAbsDifference(mx::take(stacked, i, 0), hints[size_t(i)]), 1e-6f);
    EXPECT_LT(maxAbsDifference(mx::take(stacked, 2, 0), stream), 1e-6f);
    // If the hints were all zero, the comparisons above could pass without showing anything.
    EXPECT_GT(mx::max(mx::abs(hints[1])).item<float>(), 0.0f);
}

/// The plain transformer with the control model's base weights and pad tokens.
std::shared_ptr<ZImageTransformer2DModel> plainTwin(ZImageControlTransformer2DModel& control) {
    const auto& c = control.configuration();
    auto plain = std::make_shared<ZImageTransformer2DModel>(ZImageTransformerConfig{.inChannels = c.inChannels,
                                                                                    .dim = c.dim,
                                                                                    .nLayers = c.nLayers,
                                                                                    .nRefinerLayers = c.nRefinerLayers,
                                                                                    .nHeads = c.nHeads,
                                                                                    .nKVHeads = c.nKVHeads,
                                                                                    .normEps = c.normEps,
                                                                                    .qkNorm = c.qkNorm,
                                                                                    .capFeatDim = c.capFeatDim,
                                                                                    .ropeTheta = c.ropeTheta,
                                                                                    .tScale = c.tScale,
                                                                                    .axesDims = c.axesDims,
                                                                                    .axesLens = c.axesLens});
    // The map also holds control entries that the plain model has no place for. The checks
    // requested are that shapes agree and that every parameter of the plain model is set, so none
    // can silently keep its initial value.
    plain->update(control.parameterMap(), kit::nn::UpdateCheck::shapes | kit::nn::UpdateCheck::allParametersSet);
    plain->setPadTokens(control.xPadToken, control.capPadToken);
    return plain;
}

TEST(ZImageControlTransformerTest, ControlThatContributesNothingLeavesThePlainOutput) {
    auto in = inputs(8, 20);
    auto model = tinyModel();
    mx::random::seed(3);
    model->setPadTokens(mx::random::normal({1, 32}), mx::random::normal({1, 32}));
    auto plain = plainTwin(*model)->forward(in.latents, in.timestep, in.prompt);
    EXPECT_LT(maxAbsDifference(model->forward(in.latents, in.timestep, in.prompt), plain), 1e-6f)
        << "no control context";
    // This guards the other comparisons: if control had no effect even at scale 1, they would pass
    // trivially.
    EXPECT_GT(maxAbsDifference(model->forward(in.latents, in.timestep, in.prompt, in.control, 1.0f), plain), 1e-3f)
        << "the control context has an effect at all";

    EXPECT_LT(maxAbsDifference(model->forward(in.latents, in.timestep, in.prompt, in.control, 0.0f), plain), 1e-6f)
        << "scale 0";

    auto unrefined = tinyModel(false);  // same seed, same weights, control network switched off
    // tinyModel leaves the pad tokens unset, so they must be copied for the outputs to be
    // comparable.
    unrefined->setPadTokens(model->xPadToken, model->capPadToken);
    EXPECT_LT(maxAbsDifference(unrefined->forward(in.latents, in.timestep, in.prompt, in.control, 1.0f), plain), 1e-6f)
        << "addControlNoiseRefiner false";

    // This changes the model in place and therefore has to come after the other uses of it. With
    // zero projections the hints are zero, so even a scale of 2.5 adds nothing.
    for (auto& block : model->controlNoiseRefiner) block->zeroInitializeProjections();
    for (auto& block : model->controlLayers) block->zeroInitializeProjections();
    EXPECT_LT(maxAbsDifference(model->forward(in.latents, in.timestep, in.prompt, in.control, 2.5f), plain), 1e-6f)
        << "zero projections";
}

TEST(ZImageControlTransformerTest, MissingPiecesFailOrReturnZeros) {
    auto in = inputs(4, 8);
    {
        auto model = tinyModel();
        model->controlAllXEmbedder.erase("2-1");
        // Without a control context the missing embedder is never looked up. The eval is needed
        // because forward only builds a lazy graph.
        EXPECT_NO_THROW(mx::eval(model->forward(in.latents, in.timestep, in.prompt)));
        try {
            model->forward(in.latents, in.timestep, in.prompt, in.control, 1.0f);
            ADD_FAILURE() << "no error";
        } catch (const TransformerError& e) {
            EXPECT_STREQ(e.what(), "Control embedder not found for key: 2-1");
        }
    }
    {
        auto model = tinyModel();
        // Only block 0 of a stage needs this projection; removing it has to give a typed error,
        // not a null dereference.
        model->controlLayers[0]->beforeProj.reset();
        try {
            model->forward(in.latents, in.timestep, in.prompt, in.control, 1.0f);
            ADD_FAILURE() << "no error";
        } catch (const TransformerError& e) {
            EXPECT_STREQ(e.what(), "beforeProj must be initialized for blockId == 0");
        }
    }
    {
        auto model = tinyModel();
        // A missing final layer is not an error: the result is zeros in the shape of the input.
        // The five axes are kept here, although a complete forward turns five-axis latents into
        // four.
        model->allFinalLayer.erase("2-1");
        auto five = mx::expand_dims(in.latents, 2);
        auto out = model->forward(five, in.timestep, in.prompt, in.control, 1.0f);
        EXPECT_EQ(out.shape(), five.shape());
        EXPECT_EQ(mx::max(mx::abs(out)).item<float>(), 0.0f);
    }
}

TEST(ZImageControlTransformerTest, LoadersReplaceWhatIsPresentAndPadTokensKeepOneRow) {
    auto model = tinyModel();
    // Taken before loading, so that it can be shown below that a bias without a key in the map
    // keeps its value.
    auto oldCapBias = *model->capEmbedLinear->bias;
    ZImageControlTransformer2DModel::Weights weights{
        {"cap_embedder.0.weight", mx::full({24}, 2.0f, mx::bfloat16)},
        {"cap_embedder.1.weight", mx::ones({32, 24})},
        {"control_all_x_embedder.2-1.weight", mx::ones({32, 20})},
        {"control_all_x_embedder.2-1.bias", mx::full({32}, 3.0f)},
        {"all_final_layer.2-1.adaLN_modulation.1.bias", mx::full({32}, 4.0f)},
        {"all_x_embedder.2-1.weight", mx::zeros({7, 7})},  // taken as it is, without a shape check
    };
    model->loadCapEmbedderWeights(weights);
    model->loadControlXEmbedderWeights(weights);
    model->loadFinalLayerWeights(weights, 64, 8);
    model->loadXEmbedderWeights(weights, 64, 8);
    EXPECT_EQ(model->capEmbedNorm->weight.dtype(), mx::bfloat16);
    EXPECT_EQ(mx::sum(model->capEmbedLinear->weight).item<float>(), 32.0f * 24.0f);
    EXPECT_TRUE(mx::array_equal(*model->capEmbedLinear->bias, oldCapBias).item<bool>()) << "missing key skipped";
    // The sums identify the constants that were loaded: 32 · 3 = 96 for this bias and 32 · 4 = 128
    // for the next.
    EXPECT_EQ(mx::sum(*model->controlAllXEmbedder.at("2-1")->bias).item<float>(), 96.0f);
    EXPECT_EQ(mx::sum(*model->allFinalLayer.at("2-1")->adaLNModulation->linear->bias).item<float>(), 128.0f);
    EXPECT_EQ(model->allXEmbedder.at("2-1")->weight.shape(), (mx::Shape{7, 7}));
    EXPECT_EQ(model->parameterMap().at("control_all_x_embedder.2-1.bias").shape(), (mx::Shape{32}));

    // Row 0 holds 0 to 31, whose sum is 31 · 32 / 2 = 496; keeping both rows would give 2016.
    model->setPadTokens(mx::reshape(mx::arange(64.0f), {2, 32}), std::nullopt);
    ASSERT_TRUE(model->xPadToken);
    EXPECT_EQ(model->xPadToken->shape(), (mx::Shape{32}));
    EXPECT_EQ(mx::sum(*model->xPadToken).item<float>(), 496.0f) << "row 0 of [2, 32]";
    EXPECT_FALSE(model->capPadToken);
    // An absent argument leaves the earlier token alone instead of clearing it, and leading axes
    // are dropped, so [1, 1, 32] is stored as [32].
    model->setPadTokens(std::nullopt, mx::ones({1, 1, 32}));
    EXPECT_EQ(mx::sum(*model->xPadToken).item<float>(), 496.0f) << "kept";
    EXPECT_EQ(model->capPadToken->shape(), (mx::Shape{32}));
}
