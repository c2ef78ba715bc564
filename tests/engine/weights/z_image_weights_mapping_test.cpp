// Applying checkpoints to the networks: renaming, the update, load-time
// quantization, and the check that a loaded network is complete. The golden
// snapshot drives the real loading code end to end.

#include <gtest/gtest.h>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/support/z_image_files.h"
#include "engine/support/z_image_model_configs.h"
#include "engine/weights/z_image_weights_mapper.h"
#include "engine/weights/z_image_weights_mapping.h"
#include "kit/nn/quantized_linear.h"
#include "tests/support/array_values.h"
#include "tests/support/golden_snapshot.h"
#include "tests/support/golden_weights.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

namespace mx = mlx::core;
using namespace zimage;
using quorvane::testing::maxAbsDifference;
using quorvane::testing::TempDir;
using Weights = ZImageWeightsMapping::Weights;

namespace {

const kit::log::Logger logger("quorvane.zimage");

ZImageTransformerConfig tinyTransformerConfig() {
    return ZImageTransformerConfig::decode(quorvane::testing::TinyConfigs().transformer);
}

/// A tiny layer with one linear child "proj" and a norm "norm".
class Probe : public kit::nn::Module {
public:
    // The names registered here become the parameter paths the tests use, such as "proj.weight".
    // The member initializers run before this body, so both pointers are already set when they are
    // registered.
    Probe() {
        registerModule("proj", proj);
        registerModule("norm", norm);
    }
    std::shared_ptr<kit::nn::Linear> proj = std::make_shared<kit::nn::Linear>(4, 2, true);
    std::shared_ptr<kit::nn::RMSNorm> norm = std::make_shared<kit::nn::RMSNorm>(4);
};

/// The largest difference, relative to the reference's largest magnitude (at least 1).
float relativeError(const mx::array& got, const mx::array& want) {
    // Outputs may be bfloat16 while the references are float32, so the result is widened before
    // the two are compared.
    auto g = mx::astype(got, mx::float32);
    EXPECT_EQ(g.shape(), want.shape());
    // The floor of 1 avoids a division by zero and keeps tiny references from inflating the error.
    // With a peak of 8, a difference of 0.16 gives 0.02; with a peak of 0.1, the difference is
    // used as it is.
    float scale = std::max(1.0f, mx::max(mx::abs(want)).item<float>());
    return maxAbsDifference(g, want) / scale;
}

/// The snapshot's transformer and VAE, loaded as the pipelines load them.
struct Loaded {
    std::shared_ptr<QwenTextEncoder> textEncoder;
    std::shared_ptr<ZImageTransformer2DModel> transformer;
    std::shared_ptr<AutoencoderKL> vae;
};

// Builds all three networks from the snapshot's configs, then loads, applies and verifies one
// component at a time. Verification has to follow the apply step, since applying logs problems
// instead of throwing; a component that does not fit stops the load here. An empty dtype keeps the
// tensors as stored.
Loaded load(const std::filesystem::path& snapshot, std::optional<mx::Dtype> dtype) {
    auto configs = ZImageModelConfigs::load(snapshot);
    ZImageWeightsMapper mapper(snapshot, logger);
    auto manifest = mapper.loadQuantizationManifest();
    Loaded loaded{std::make_shared<QwenTextEncoder>(quorvane::testing::textEncoderConfiguration(configs.textEncoder)),
                  std::make_shared<ZImageTransformer2DModel>(configs.transformer),
                  std::make_shared<AutoencoderKL>(quorvane::testing::vaeConfig(configs.vae))};
    auto textEncoderWeights = mapper.loadTextEncoder(dtype);
    ZImageWeightsMapping::applyTextEncoder(textEncoderWeights, *loaded.textEncoder, manifest, logger);
    // The check gets the same weights that were applied, because it compares the checkpoint's
    // names and shapes with what the network holds.
    ZImageWeightsMapping::verifyTextEncoder(textEncoderWeights, *loaded.textEncoder);
    auto transformerWeights = mapper.loadTransformer(dtype);
    ZImageWeightsMapping::applyTransformer(transformerWeights, *loaded.transformer, manifest, logger);
    ZImageWeightsMapping::verifyTransformer(transformerWeights, *loaded.transformer);
    auto vaeWeights = mapper.loadVAE(dtype);
    ZImageWeightsMapping::applyVAE(vaeWeights, *loaded.vae, manifest, logger);
    ZImageWeightsMapping::verifyVAE(vaeWeights, *loaded.vae);
    return loaded;
}

}  // namespace

TEST(ZImageWeightsMapping, PartitionSplitsByComponentPrefix) {
    auto t = mx::zeros({1});
    // Only the leading component is cut off, so "text_encoder.model.b" becomes "model.b". A bare
    // "transformer" has no dot after it and "other" is no known component, so both stay unassigned
    // under their full names.
    auto parts = ZImageWeightsMapping::partition(
        {{"transformer.a", t}, {"text_encoder.model.b", t}, {"vae.c", t}, {"transformer", t}, {"other.d", t}});
    EXPECT_EQ(parts.transformer.count("a"), 1u);
    EXPECT_EQ(parts.textEncoder.count("model.b"), 1u);
    EXPECT_EQ(parts.vae.count("c"), 1u);
    EXPECT_EQ(parts.unassigned.size(), 2u);
    EXPECT_EQ(parts.unassigned.count("transformer"), 1u);
}

TEST(ZImageWeightsMapping, MappingsRenameAndTransposeOnlyFourAxisVAETensors) {
    // The axis count decides, not the name: "anything" has four axes and goes from [5, 2, 3, 4] to
    // [5, 3, 4, 2]. That moves the input channels last, the kernel layout MLX convolutions take.
    // Two-axis tensors keep their shape.
    auto vae =
        ZImageWeightsMapping::vaeMapping({{"anything", mx::zeros({5, 2, 3, 4})}, {"x.weight", mx::zeros({5, 2})}});
    EXPECT_EQ(vae.at("vae.anything").shape(), (mx::Shape{5, 3, 4, 2}));
    EXPECT_EQ(vae.at("vae.x.weight").shape(), (mx::Shape{5, 2}));

    // The checkpoint's "model." prefix turns into "encoder.", while "lm_head" has no such prefix
    // and only gains the component name.
    auto text = ZImageWeightsMapping::textEncoderMapping(
        {{"model.norm.weight", mx::zeros({1})}, {"lm_head.weight", mx::zeros({1})}});
    EXPECT_EQ(text.count("text_encoder.encoder.norm.weight"), 1u);
    EXPECT_EQ(text.count("text_encoder.lm_head.weight"), 1u);
}

TEST(ZImageWeightsMapping, ApplyToModulePrefersTheBarePathAndLogsWhatItCannotApply) {
    Probe probe;
    // Different fill values show which entry won, since both names lead to the same parameter: 2
    // means the bare path, 3 the prefixed one.
    auto bare = mx::full({4}, 2.0f), prefixed = mx::full({4}, 3.0f);
    ZImageWeightsMapping::applyToModule(probe, {{"norm.weight", bare}, {"p.norm.weight", prefixed}}, "p", logger);
    EXPECT_EQ(maxAbsDifference(probe.norm->weight, bare), 0.0f);

    kit::log::LogCapture capture;
    ZImageWeightsMapping::applyToModule(probe, {{"unrelated", bare}}, "p", logger);
    // The probe's linear layer maps 4 inputs to 2 outputs, so its weight is [2, 4] and a [3, 3]
    // tensor cannot fit. The failure is logged and not thrown, which is why loading needs a
    // separate verify step.
    ZImageWeightsMapping::applyToModule(probe, {{"p.proj.weight", mx::zeros({3, 3})}}, "p", logger);
    ZImageTransformer2DModel transformer(tinyTransformerConfig());
    ZImageWeightsMapping::applyTransformer({}, transformer, std::nullopt, logger);
    auto lines = capture.messages("quorvane.zimage");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "p received no matching weights; skipping apply.");
    EXPECT_EQ(lines[1], "Failed to apply weights to p: shape mismatch at 'proj.weight': expected [2, 4], got [3, 3]");
    EXPECT_EQ(lines[2], "Transformer weights empty; nothing to apply.");
}

TEST(ZImageWeightsMapping, GoldenSnapshotLoadsIntoTheNetworksAndReproducesTheReferenceOutputs) {
    TempDir dir;
    quorvane::testing::writeGoldenSnapshot(dir.path());
    auto vaeGolden = mx::load_safetensors(std::string(QUORVANE_TEST_DATA) + "/vae/io.safetensors").first;
    auto textGolden =
        mx::load_safetensors(std::string(QUORVANE_TEST_DATA) + "/text_encoder/qwen3_tiny_golden.safetensors").first;

    struct Case {
        std::optional<mx::Dtype> dtype;
        float tolerance;  // relative to the reference's largest magnitude
    };
    // As stored, the outputs must match almost exactly. With bfloat16, which keeps only about two
    // to three significant digits, the allowed relative error rises to 0.03.
    for (const auto& c : {Case{std::nullopt, 1e-5f}, Case{mx::bfloat16, 0.03f}}) {
        SCOPED_TRACE(c.dtype ? "bfloat16" : "as stored");
        kit::log::LogCapture capture;
        auto loaded = load(dir.path(), c.dtype);
        // A clean load must log nothing at any level. The streamed message is evaluated only when
        // the check fails, so front() is not called on an empty list.
        EXPECT_TRUE(capture.messages().empty()) << capture.messages().front();

        for (const auto* prompt : {"a", "b"}) {
            auto rows = loaded.textEncoder->encodeForZImage(textGolden.at(std::string("ids_") + prompt));
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_LT(relativeError(rows[0], textGolden.at(std::string("hidden_") + prompt)), c.tolerance) << prompt;
        }
        for (const auto& golden : quorvane::testing::transformerGoldenCases()) {
            if (!golden.padTokens) continue;  // the snapshot holds pad tokens
            SCOPED_TRACE(golden.name);
            auto dtype = c.dtype.value_or(mx::float32);
            // Latents and prompt are cast to the dtype of the loaded weights; float32 inputs would
            // promote the arithmetic and hide the precision being tested.
            auto out = loaded.transformer->forward(mx::astype(golden.latents, dtype), golden.timestep,
                                                   mx::astype(golden.prompt, dtype));
            // The reference values take on the output's shape here, so for this network the
            // comparison is about values and not about shape.
            auto want = mx::array(golden.output.data(), out.shape(), mx::float32);
            EXPECT_LT(relativeError(out, want), c.tolerance);
        }
        auto dtype = c.dtype.value_or(mx::float32);
        auto encoded = loaded.vae->encode(mx::astype(vaeGolden.at("picture"), dtype));
        EXPECT_LT(relativeError(encoded, vaeGolden.at("encoded")), c.tolerance);
        auto decoded = loaded.vae->decode(mx::astype(vaeGolden.at("latents"), dtype)).first;
        EXPECT_LT(relativeError(decoded, vaeGolden.at("decoded")), c.tolerance);
    }
}

TEST(ZImageWeightsMapping, APartialOrMismatchedSnapshotFailsToLoad) {
    struct Case {
        std::string name;
        std::string tensor;              // removed from, or reshaped in, its shard
        std::optional<mx::Shape> shape;  // nothing: removed
        std::string problem;             // a problem the error lists
    };
    // Each case breaks one tensor, and together they touch all three networks. The caption
    // embedder case expects both names in the message, the checkpoint's and the network's, because
    // that tensor is renamed on the way in.
    const std::vector<Case> cases = {
        {"block tensor removed", "layers.1.attention.to_k.weight", std::nullopt,
         "missing layers.1.attention.to_k.weight"},
        {"block tensor reshaped", "layers.0.feed_forward.w1.weight", mx::Shape{170, 32},
         "layers.0.feed_forward.w1.weight has shape [170, 32], the network holds [170, 64] at "
         "layers.0.feed_forward.w1.weight"},
        {"caption embedder reshaped", "cap_embedder.1.weight", mx::Shape{64, 16},
         "cap_embedder.1.weight has shape [64, 16], the network needs [64, 32] at capEmbedLinear.weight"},
        {"pad token removed", "x_pad_token", std::nullopt, "missing x_pad_token"},
        {"text-encoder key norm removed", "model.layers.2.self_attn.k_norm.weight", std::nullopt,
         "missing model.layers.2.self_attn.k_norm.weight"},
        {"VAE kernel reshaped", "decoder.conv_in.weight", mx::Shape{16, 4, 1, 1}, "decoder.conv_in.weight has shape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh snapshot, so the damage done by one cannot leak into the
        // next.
        TempDir dir;
        quorvane::testing::writeGoldenSnapshot(dir.path());
        // Rewrite the one file that holds the tensor.
        std::vector<std::filesystem::path> files = {dir / ZImageFiles::vaeWeights[0]};
        for (const auto& f : ZImageFiles::transformerWeights) files.push_back(dir / f);
        for (const auto& f : ZImageFiles::textEncoderWeights) files.push_back(dir / f);
        // The shard that holds a tensor is found by searching, so the cases need not know the file
        // layout. The other tensors in that file are written back unchanged, which leaves a single
        // defect to report.
        for (const auto& file : files) {
            auto tensors = mx::load_safetensors(file.string()).first;
            if (!tensors.count(c.tensor)) continue;
            if (c.shape)
                tensors.insert_or_assign(c.tensor, mx::zeros(*c.shape));
            else
                tensors.erase(c.tensor);
            quorvane::testing::writeSafeTensors(file, {tensors.begin(), tensors.end()});
        }
        try {
            load(dir.path(), mx::bfloat16);
            ADD_FAILURE() << "loaded";
        } catch (const ZImageWeightsMapping::IncompleteWeightsError& e) {
            bool listed = false;
            // One defect may show up among several listed problems, so any match is enough.
            // Comparing only the start lets the VAE case leave out the shapes that follow.
            for (const auto& p : e.problems) listed = listed || p.starts_with(c.problem);
            EXPECT_TRUE(listed) << e.what();
        }
    }
}

TEST(ZImageWeightsMapping, WithAManifestOnlyLayersWithScalesAreQuantizedThenFilled) {
    ZImageTransformer2DModel reference(tinyTransformerConfig());
    quorvane::testing::fillGoldenWeights(reference);
    Weights weights;
    for (auto& [path, tensor] : reference.parameterMap()) {
        // Turns the network's own paths back into checkpoint names. The numbers are the prefix
        // lengths with the dot: "capEmbedLinear." has 15 characters, so "capEmbedLinear.weight"
        // becomes "cap_embedder.1.weight". Paths without either prefix are the same on both sides.
        auto name = path.starts_with("capEmbedNorm.")     ? "cap_embedder.0." + path.substr(13)
                    : path.starts_with("capEmbedLinear.") ? "cap_embedder.1." + path.substr(15)
                                                          : path;
        weights.insert_or_assign(name, tensor);
    }
    weights.insert_or_assign("x_pad_token", quorvane::testing::goldenImagePadToken(64));
    weights.insert_or_assign("cap_pad_token", quorvane::testing::goldenCaptionPadToken(64));
    // Quantize one block projection and, against the rule, the caption embedder.
    for (const auto* base : {"layers.0.attention.to_q", "cap_embedder.1"}) {
        // The result holds the packed weight, the scales and the biases, in that order. The group
        // size of 32 and the 8 bits must agree with the manifest below, or the packed data would
        // be read with the wrong layout.
        auto q = mx::quantize(weights.at(std::string(base) + ".weight"), 32, 8, "affine");
        weights.insert_or_assign(std::string(base) + ".weight", q[0]);
        weights.insert_or_assign(std::string(base) + ".scales", q[1]);
        weights.insert_or_assign(std::string(base) + ".biases", q[2]);
    }
    ZImageQuantizationManifest manifest{.groupSize = 32, .bits = 8, .mode = "affine"};

    ZImageTransformer2DModel model(tinyTransformerConfig());
    kit::log::LogCapture capture;
    ZImageWeightsMapping::applyTransformer(weights, model, manifest, logger);
    // The cast succeeds only if applying replaced the plain linear layer, which should happen
    // where the weights hold scales for that layer.
    auto q = std::dynamic_pointer_cast<kit::nn::QuantizedLinear>(model.layers[0]->attention->toQ);
    ASSERT_TRUE(q);
    // Equal ids mean the very same array and not just equal values, so the layer was filled with
    // the checkpoint's scales and not with ones computed while it was being quantized.
    EXPECT_EQ(q->scales.id(), weights.at("layers.0.attention.to_q.scales").id());
    EXPECT_EQ(q->biases->id(), weights.at("layers.0.attention.to_q.biases").id());
    // There are no scales for this projection, so it stays plain although the manifest covers the
    // whole model. The caption embedder stays plain even though it does have scales.
    EXPECT_FALSE(std::dynamic_pointer_cast<kit::nn::QuantizedLinear>(model.layers[0]->attention->toK));
    EXPECT_FALSE(std::dynamic_pointer_cast<kit::nn::QuantizedLinear>(model.capEmbedLinear));
    // The caption embedder's packed weight cannot fit its plain layer: the check says so.
    EXPECT_THROW(ZImageWeightsMapping::verifyTransformer(weights, model), ZImageWeightsMapping::IncompleteWeightsError);
}

TEST(ZImageWeightsMapping, ControlTransformerCheckLeavesTheControlPartsToTheControlNetwork) {
    TempDir dir;
    auto weights = quorvane::testing::writeGoldenSnapshot(dir.path()).transformer;
    auto base = tinyTransformerConfig();
    // Repeats the base settings so that the golden weights fit, then adds one control layer and
    // one control refiner layer, for which the snapshot supplies no weights.
    ZImageControlTransformerConfig config{.inChannels = base.inChannels,
                                          .dim = base.dim,
                                          .nLayers = base.nLayers,
                                          .nRefinerLayers = base.nRefinerLayers,
                                          .nHeads = base.nHeads,
                                          .nKVHeads = base.nKVHeads,
                                          .normEps = base.normEps,
                                          .qkNorm = base.qkNorm,
                                          .capFeatDim = base.capFeatDim,
                                          .ropeTheta = base.ropeTheta,
                                          .tScale = base.tScale,
                                          .axesDims = base.axesDims,
                                          .axesLens = base.axesLens,
                                          .controlLayersPlaces = {0},
                                          .controlRefinerLayersPlaces = {0},
                                          .controlInDim = 5};
    for (bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete" : "without a block norm");
        auto given = weights;
        // Without this tensor the norm would just keep its initial values and the apply step would
        // still go through; only the check can notice the gap.
        if (!complete) given.erase("noise_refiner.0.ffn_norm2.weight");
        ZImageControlTransformer2DModel model(config);
        // The base weights as the control pipeline places them.
        ZImageWeightsMapping::applyToModule(model, ZImageWeightsMapping::transformerMapping(given), "transformer",
                                            logger);
        // The embedders, the final layer and the pad tokens are set through their own calls after
        // the general apply. The check must come after all of them, since it looks at the finished
        // model.
        model.loadCapEmbedderWeights(given);
        model.loadXEmbedderWeights(given);
        model.loadFinalLayerWeights(given);
        model.setPadTokens(given.at("x_pad_token"), given.at("cap_pad_token"));
        // The complete pass must succeed although the control layers were given nothing, which
        // shows that the check leaves them out and still covers the base blocks.
        if (complete)
            EXPECT_NO_THROW(ZImageWeightsMapping::verifyControlTransformer(given, model));
        else
            EXPECT_THROW(ZImageWeightsMapping::verifyControlTransformer(given, model),
                         ZImageWeightsMapping::IncompleteWeightsError);
    }
}
