// The table-driven parameter trees.

#include <gtest/gtest.h>

#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/weights/z_image_weights_parameters.h"
#include "tests/support/golden_snapshot.h"
#include "tests/support/temp_dir.h"

namespace mx = mlx::core;
using namespace zimage;
using Weights = ZImageWeightsParameters::Weights;

namespace {

// Collects the flattened path and tensor pairs into a map, so the tests can ask for a dotted path
// with at() and count(). emplace keeps the first tensor if a path ever came twice.
std::map<std::string, mx::array> flat(const kit::nn::ParameterTree& tree) {
    std::map<std::string, mx::array> out;
    for (auto& [path, tensor] : kit::nn::flatten(tree)) out.emplace(path, tensor);
    return out;
}

}  // namespace

TEST(ZImageWeightsParameters, TransformerTreeFillsEveryParameterOfTheNetwork) {
    quorvane::testing::TempDir dir;
    auto written = quorvane::testing::writeGoldenSnapshot(dir.path());
    // A key outside the network's naming is added to the snapshot's weights. The parameter table
    // has to leave it behind, since noUnusedKeys below would reject a tree that carried it.
    written.transformer.insert_or_assign("unknown.weight", mx::zeros({1}));
    auto tree = flat(ZImageWeightsParameters::transformerParameters(written.transformer, std::nullopt, mx::bfloat16));
    EXPECT_FALSE(tree.count("x_pad_token") || tree.count("unknown.weight"));
    EXPECT_EQ(tree.at("capEmbedLinear.weight").dtype(), mx::bfloat16);

    // The model is built from the configuration in the same snapshot, so names and shapes are
    // checked against the real network. The flags cover both directions: no parameter may stay
    // unset and no tree key may go unclaimed.
    ZImageTransformer2DModel model(ZImageModelConfigs::load(dir.path()).transformer);
    model.update(tree, kit::nn::UpdateCheck::shapes | kit::nn::UpdateCheck::allParametersSet |
                           kit::nn::UpdateCheck::noUnusedKeys);
}

TEST(ZImageWeightsParameters, QuantizedLayersNeedAManifestAndKeepTheirPackedTensors) {
    // Only dtypes and presence are asserted below, so one array can serve as both the scales and
    // the quantization biases. The singular "bias" is the layer's ordinary additive term, not a
    // quantization tensor.
    auto packed = mx::zeros({8, 2}, mx::uint32), scales = mx::ones({8, 2}), bias = mx::ones({8});
    Weights weights = {{"layers.0.attention.to_out.0.weight", packed},
                       {"layers.0.attention.to_out.0.scales", scales},
                       {"layers.0.attention.to_out.0.biases", scales},
                       {"layers.0.attention.to_out.0.bias", bias}};
    ZImageQuantizationManifest manifest{.groupSize = 32, .bits = 8, .mode = "affine"};

    // With a manifest the packed words must stay uint32, because a cast to float would destroy the
    // bit fields inside them. The scales keep float32 although bfloat16 was requested, while the
    // ordinary bias is still cast.
    auto with = flat(ZImageWeightsParameters::transformerParameters(weights, manifest, mx::bfloat16));
    EXPECT_EQ(with.at("layers.0.attention.to_out.0.weight").dtype(), mx::uint32);
    EXPECT_EQ(with.at("layers.0.attention.to_out.0.scales").dtype(), mx::float32);
    EXPECT_EQ(with.at("layers.0.attention.to_out.0.bias").dtype(), mx::bfloat16);

    // Without a manifest the same tensors are read as a plain layer: the weight is cast like any
    // other and the scales are dropped, although they are present in the input.
    auto without = flat(ZImageWeightsParameters::transformerParameters(weights, std::nullopt, mx::bfloat16));
    EXPECT_EQ(without.at("layers.0.attention.to_out.0.weight").dtype(), mx::bfloat16);
    EXPECT_FALSE(without.count("layers.0.attention.to_out.0.scales"));

    // No target dtype means no cast at all, so the stored uint32 comes through.
    auto uncast = flat(ZImageWeightsParameters::transformerParameters(weights, std::nullopt, std::nullopt));
    EXPECT_EQ(uncast.at("layers.0.attention.to_out.0.weight").dtype(), mx::uint32);
}

TEST(ZImageWeightsParameters, OptionalPartsNeedTheirAnchorTensor) {
    // Each tensor belongs to an optional part whose anchor is absent. The part is then left out as
    // a whole rather than built half filled, so the tree is empty despite two matching inputs.
    auto t = mx::zeros({2});
    auto tree = flat(ZImageWeightsParameters::transformerParameters(
        {{"cap_embedder.1.weight", t}, {"all_final_layer.2-1.norm_final.weight", t}}, std::nullopt, std::nullopt));
    EXPECT_TRUE(tree.empty());
    EXPECT_TRUE(flat(ZImageWeightsParameters::textEncoderParameters({}, std::nullopt, std::nullopt)).empty());
}

TEST(ZImageWeightsParameters, TextEncoderKeepsQueryAndKeyNorms) {
    // The "model." prefix of the stored names becomes "encoder." in the tree, and the rest of
    // these paths is unchanged.
    auto t = mx::zeros({4});
    auto tree = flat(ZImageWeightsParameters::textEncoderParameters({{"model.layers.0.self_attn.q_norm.weight", t},
                                                                     {"model.layers.0.self_attn.k_norm.weight", t},
                                                                     {"model.layers.0.self_attn.q_proj.bias", t},
                                                                     {"model.embed_tokens.weight", t}},
                                                                    std::nullopt, std::nullopt));
    for (const auto* path : {"encoder.layers.0.self_attn.q_norm.weight", "encoder.layers.0.self_attn.k_norm.weight",
                             "encoder.layers.0.self_attn.q_proj.bias", "encoder.embed_tokens.weight"})
        EXPECT_TRUE(tree.count(path)) << path;
}

TEST(ZImageWeightsParameters, VAETransposesConvolutionKernelsOnly) {
    // Stored kernels run output, input, height, width, while MLX convolves channels last, so {512,
    // 16, 3, 3} becomes {512, 3, 3, 16}. The second tensor also has four axes but must keep its
    // order: rank alone doesn't mark a convolution. Its four sizes all differ, so any swap of axes
    // would show.
    auto tree = flat(ZImageWeightsParameters::vaeParameters(
        {{"decoder.conv_in.weight", mx::zeros({512, 16, 3, 3})}, {"decoder.other.weight", mx::zeros({5, 2, 3, 4})}},
        mx::bfloat16));
    EXPECT_EQ(tree.at("decoder.conv_in.weight").shape(), (mx::Shape{512, 3, 3, 16}));
    EXPECT_EQ(tree.at("decoder.other.weight").shape(), (mx::Shape{5, 2, 3, 4}));
    EXPECT_EQ(tree.at("decoder.other.weight").dtype(), mx::bfloat16);
}

TEST(ZImageWeightsParameters, CollectIndices) {
    // Layer 2 appears twice but is returned once, and 10 follows 2 as a number, not as text.
    // "layers.x.d" has no number, "layers.3" has no dot after its number, and "other.4.e" lacks
    // the prefix, so none of them counts.
    EXPECT_EQ(ZImageWeightsParameters::collectIndices(
                  {"layers.2.a", "layers.10.b", "layers.2.c", "layers.x.d", "layers.3", "other.4.e"}, "layers."),
              (std::vector<int>{2, 10}));
}
