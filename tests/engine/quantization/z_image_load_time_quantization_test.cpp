// Load-time quantization: which layers are swapped, with which settings, and
// the names that relate module paths to checkpoint names.

#include <gtest/gtest.h>

#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/quantization/z_image_quantization_error.h"
#include "engine/quantization/z_image_quantizer.h"
#include "kit/nn/embedding.h"
#include "kit/nn/quantized_embedding.h"
#include "kit/nn/quantized_linear.h"
#include "tests/support/tiny_snapshot.h"

using namespace zimage;

namespace {

// Decodes the same tiny transformer JSON that the snapshot tests write to disk, so layer widths
// agree between the suites. The model built from it is 64 wide, which groups of 32 and 64 both
// divide.
ZImageTransformerConfig tinyConfig() {
    return ZImageTransformerConfig::decode(quorvane::testing::TinyConfigs().transformer);
}

// Gives null while the layer is still a plain Linear, so the result serves both as a yes/no answer
// and as the way to the settings. The pointer is borrowed from the shared layer and must not
// outlive it.
const kit::nn::QuantizedLinear* quantized(const std::shared_ptr<kit::nn::Linear>& layer) {
    return dynamic_cast<const kit::nn::QuantizedLinear*>(layer.get());
}

/// A text-encoder-like tree: "encoder.embed_tokens", "encoder.proj".
class Encoder : public kit::nn::Module {
public:
    // The default member initializers below run before this body, so both pointers are already set
    // when they are registered. The registered names, not the member names, form the paths that
    // the quantizer sees.
    Encoder() {
        registerModule("embed_tokens", embedTokens);
        registerModule("proj", proj);
    }
    // Both layers have 64 columns, two full groups of 32, so the group size rules out neither of
    // them.
    std::shared_ptr<kit::nn::Embedding> embedTokens = std::make_shared<kit::nn::Embedding>(10, 64);
    std::shared_ptr<kit::nn::Linear> proj = std::make_shared<kit::nn::Linear>(64, 64, false);
};
class TextModel : public kit::nn::Module {
public:
    TextModel() { registerModule("encoder", encoder); }
    std::shared_ptr<Encoder> encoder = std::make_shared<Encoder>();
};

// Builds a manifest entry that overrides the group size alone. Bits and mode stay unset, and the
// shape is filler for the name lookup under test.
ZImageQuantizationManifest::QuantizedLayerInfo entry(const std::string& name, int64_t groupSize) {
    return {.name = name, .shape = {64, 64}, .inDim = 64, .outDim = 64, .file = "f", .groupSize = groupSize};
}

}  // namespace

// Checks three decisions in one walk: which layers have a ".scales" key, which of those lie inside
// transformer blocks, and whether a layer's own entry or the header supplies the settings.
TEST(LoadTimeQuantization, TransformerBlocksOnlyWithTheirOwnOrTheHeaderSettings) {
    ZImageTransformer2DModel model(tinyConfig());
    ZImageQuantizationManifest manifest{
        .groupSize = 32,
        .bits = 8,
        .mode = "affine",
        .layers = {entry("layers.0.attention.to_k", 64), entry("transformer.layers.1.attention.to_q", 64)}};
    // The keys stand for the tensors of a checkpoint. The last two name layers outside the blocks
    // on purpose: their scales are present, yet the layers must stay plain.
    std::set<std::string> keys = {"layers.0.attention.to_q.scales", "layers.0.attention.to_k.scales",
                                  "layers.1.attention.to_q.scales", "noise_refiner.0.feed_forward.w1.scales",
                                  "cap_embedder.1.scales",          "all_x_embedder.2-1.scales"};
    ZImageQuantizer::applyQuantization(model, manifest, keys, [](const std::string& n) { return n; });

    // Stops the test on a null cast, since the next line dereferences the same result.
    ASSERT_TRUE(quantized(model.layers[0]->attention->toQ));
    EXPECT_EQ(quantized(model.layers[0]->attention->toQ)->spec().groupSize, 32);
    // The entry for this layer says 64 and the header says 32, so the entry wins.
    EXPECT_EQ(quantized(model.layers[0]->attention->toK)->spec().groupSize, 64);
    // An entry named with the component prefix matches nothing: the header applies.
    EXPECT_EQ(quantized(model.layers[1]->attention->toQ)->spec().groupSize, 32);
    EXPECT_TRUE(quantized(model.noiseRefiner[0]->feedForward->w1));
    // No key names to_v, so it stays plain although its neighbours in the same attention are
    // swapped.
    EXPECT_FALSE(quantized(model.layers[0]->attention->toV));
    EXPECT_FALSE(quantized(model.capEmbedLinear));
    EXPECT_FALSE(quantized(model.allXEmbedder.at("2-1")));

    // A second walk leaves quantized layers as they are.
    auto before = model.layers[0]->attention->toQ;
    // The comparison below is of pointers: a layer rebuilt with equal settings would be a
    // different object and fail, and would also lose parameters loaded in between.
    ZImageQuantizer::applyQuantization(model, manifest, keys, [](const std::string& n) { return n; });
    EXPECT_EQ(model.layers[0]->attention->toQ, before);
}

// The error has to carry the path of the layer, because settings alone do not tell which tensor in
// a large checkpoint failed.
TEST(LoadTimeQuantization, SettingsNoLayerCanHaveFailNamingTheLayer) {
    // The last pair is a plausible size that does not fit: 64 columns hold one group of 48 and
    // leave 16 over.
    const std::pair<int64_t, int64_t> settings[] = {{1, 8}, {32, -1}, {48, 8}};  // group size, bits
    for (const auto& [groupSize, bits] : settings) {
        SCOPED_TRACE(testing::Message() << groupSize << " " << bits);
        ZImageTransformer2DModel model(tinyConfig());
        ZImageQuantizationManifest manifest{.groupSize = groupSize, .bits = bits, .mode = "affine"};
        try {
            // A single key means a single layer can fail, so the name expected in the description
            // is certain.
            ZImageQuantizer::applyQuantization(model, manifest, {"layers.1.attention.to_q.scales"},
                                               [](const std::string& n) { return n; });
            ADD_FAILURE() << "quantized";
        } catch (const ZImageQuantizationError& e) {
            EXPECT_EQ(e.kind, ZImageQuantizationError::Case::quantizationFailed);
            EXPECT_NE(e.description().find("layers.1.attention.to_q: "), std::string::npos) << e.description();
        }
    }
}

// Here the embedding is swapped as well as the linear layer, with no restriction to transformer
// blocks. The module path "encoder.proj" becomes "model.proj", and its ".scales" key is then found
// in the set.
TEST(LoadTimeQuantization, OtherModulesAreWalkedWholeThroughTheNameTransform) {
    TextModel model;
    ZImageQuantizationManifest manifest{.groupSize = 32, .bits = 4, .mode = "mxfp4"};
    ZImageQuantizer::applyQuantization(model, manifest, {"model.embed_tokens.scales", "model.proj.scales"},
                                       ZImageQuantizer::textEncoderTensorName);
    // Reads the member and not the registered tree, so the swap must reach the pointer that the
    // model's own code would use.
    auto* embedding = dynamic_cast<kit::nn::QuantizedEmbedding*>(model.encoder->embedTokens.get());
    ASSERT_TRUE(embedding);
    EXPECT_EQ(embedding->spec().mode, "mxfp4");
    ASSERT_TRUE(quantized(model.encoder->proj));
    // The mxfp4 mode stores a scale per group and no offset, so biases must be unset. Affine
    // layers carry both.
    EXPECT_FALSE(quantized(model.encoder->proj)->biases);
}

TEST(LoadTimeQuantization, ControlBlocksAreNamedThroughTheControlNetworkNames) {
    // The sizes depend on each other: width 32 over 2 heads gives 16 per head, which the rotary
    // axes 4 + 6 + 6 fill exactly. A 32-column weight holds just one group of 32.
    ZImageControlTransformerConfig config{.inChannels = 4,
                                          .dim = 32,
                                          .nLayers = 4,
                                          .nRefinerLayers = 2,
                                          .nHeads = 2,
                                          .nKVHeads = 2,
                                          .capFeatDim = 24,
                                          .axesDims = {4, 6, 6},
                                          .axesLens = {64, 16, 16},
                                          .controlLayersPlaces = {0, 2},
                                          .controlRefinerLayersPlaces = {0, 1},
                                          .controlInDim = 5};
    ZImageControlTransformer2DModel model(config);
    ZImageQuantizationManifest manifest{.groupSize = 32, .bits = 8, .mode = "affine"};
    // No name function is passed: the camel-case module paths are turned into checkpoint names
    // inside. The third key matches a base layer, which this call must leave alone.
    ZImageQuantizer::applyControlnetQuantization(
        model, manifest,
        {"control_layers.1.attention.to_q.scales", "control_noise_refiner.0.after_proj.scales",
         "layers.0.attention.to_q.scales"});
    EXPECT_TRUE(quantized(model.controlLayers[1]->attention->toQ));
    EXPECT_TRUE(quantized(model.controlNoiseRefiner[0]->afterProj));
    EXPECT_FALSE(quantized(model.layers[0]->attention->toQ));
    // The same model then takes the base pass, which swaps the layer that the control pass
    // skipped. The two calls divide the network between them.
    ZImageQuantizer::applyQuantization(model, manifest, {"layers.0.attention.to_q.scales"},
                                       [](const std::string& n) { return n; });
    EXPECT_TRUE(quantized(model.layers[0]->attention->toQ));
}

// Names already in checkpoint form pass through unchanged, so a transform may be applied to either
// form. The encoder prefix is replaced at the start of a name only, as the last case shows with
// "encoder" in the middle.
TEST(LoadTimeQuantization, NameTransforms) {
    EXPECT_EQ(ZImageQuantizer::controlnetTensorName("controlLayers.3.attention.toQ.weight"),
              "control_layers.3.attention.to_q.weight");
    EXPECT_EQ(ZImageQuantizer::controlnetTensorName("controlNoiseRefiner.0.feedForward.w1"),
              "control_noise_refiner.0.feed_forward.w1");
    EXPECT_EQ(ZImageQuantizer::controlnetTensorName("control_layers.0.before_proj"), "control_layers.0.before_proj");
    EXPECT_EQ(ZImageQuantizer::textEncoderTensorName("encoder.layers.0.mlp"), "model.layers.0.mlp");
    EXPECT_EQ(ZImageQuantizer::textEncoderTensorName("model.norm"), "model.norm");
    EXPECT_EQ(ZImageQuantizer::textEncoderTensorName("lm_head.encoder.x"), "lm_head.encoder.x");
}
