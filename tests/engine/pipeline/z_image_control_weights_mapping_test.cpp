/*
 * Checks how checkpoint tensors reach the modules of a tiny control transformer. Checkpoints are
 * taken from a model built with one seed and applied to a model built with another, so equality
 * afterwards proves a copy and inequality a missed tensor. Control-network and base weights are
 * applied by separate calls, and the tests also verify that each call leaves the other part alone.
 * Blocks that receive nothing or do not fit show up as captured log lines, not as exceptions.
 */
#include <gtest/gtest.h>

#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "engine/pipeline/z_image_control_weights_mapping.h"
#include "engine/quantization/z_image_quantizer.h"
#include "kit/nn/quantized_linear.h"
#include "tests/support/fake_hub.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_control_transformer.h"
#include "tests/support/tiny_snapshot.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;
using namespace zimage;
using quorvane::testing::HubEnvironment;
using quorvane::testing::TempDir;
using quorvane::testing::writeSafeTensors;
using quorvane::testing::writeText;
using Weights = std::map<std::string, mx::array>;

namespace {

// The label has to equal the one passed to capture.messages() in the tests, or the captures would
// come back empty.
const kit::log::Logger logger("quorvane.zimage");

using quorvane::testing::isControlNetworkPath;

std::shared_ptr<ZImageControlTransformer2DModel> tinyModel(uint64_t seed) {
    return quorvane::testing::tinyControlTransformer(seed);
}

/// The control network of a seeded model, as its checkpoint names it.
Weights controlCheckpoint(uint64_t seed) {
    Weights out;
    for (auto& [path, p] : tinyModel(seed)->parameters())
        if (isControlNetworkPath(path)) out.emplace(path, p);
    return out;
}

// Compares in both directions: each control parameter must exist in the checkpoint with equal type
// and values, and the final count rejects checkpoint tensors that found no parameter. The
// remaining parameters must equal baseBefore, which the caller has to take before applying.
void expectControlEquals(const ZImageControlTransformer2DModel& model, const Weights& checkpoint,
                         const Weights& baseBefore) {
    size_t control = 0;
    for (const auto& [path, p] : model.parameters()) {
        if (isControlNetworkPath(path)) {
            // The lookups below use at(), which throws on a missing name; stopping here reports
            // the path instead. It ends this helper, not the calling test.
            ASSERT_TRUE(checkpoint.count(path)) << path;
            EXPECT_EQ(p.dtype(), checkpoint.at(path).dtype()) << path;
            EXPECT_TRUE(mx::array_equal(p, checkpoint.at(path)).item<bool>()) << path;
            ++control;
        } else {
            EXPECT_TRUE(mx::array_equal(p, baseBefore.at(path)).item<bool>()) << path;
        }
    }
    EXPECT_EQ(control, checkpoint.size());
}

}  // namespace

TEST(ZImageControlWeightsMappingTest, ControlNetworkRoundTripsAsFileFolderAndHubId) {
    HubEnvironment env;
    TempDir dir;
    writeSafeTensors(dir / "cn.safetensors", controlCheckpoint(1));
    // A folder of two files: the quantized network with its manifest, and a decoy.
    ZImageQuantizer::quantizeControlnet(dir / "cn.safetensors", dir / "quantized",
                                        ZImageQuantizationSpec(32, 8, ZImageQuantizationMode::affine));
    // The decoy's values come from seed 2. The case for this folder therefore names
    // model.safetensors as the file to use.
    writeSafeTensors(dir / "quantized/decoy.safetensors", controlCheckpoint(2));
    // Placing the file under models/owner/cn in the environment's cache lets the id "owner/cn"
    // resolve locally.
    fs::create_directories(env.cache.path() / "models/owner/cn");
    fs::copy_file(dir / "cn.safetensors", env.cache.path() / "models/owner/cn/cn.safetensors");

    struct Case {
        std::string spec;
        std::optional<std::string> preferredFile;
        // Whether a manifest is expected, and with it quantized layers in the model.
        bool quantized;
    };
    ZImageControlPipeline pipeline(logger);
    for (const auto& c : std::vector<Case>{{(dir / "cn.safetensors").string(), std::nullopt, false},
                                           {(dir / "quantized").string(), "model.safetensors", true},
                                           {"owner/cn", std::nullopt, false}}) {
        SCOPED_TRACE(c.spec);
        auto loaded = pipeline.loadControlnetWeights(c.spec, c.preferredFile, mx::bfloat16);
        ASSERT_EQ(loaded.manifest.has_value(), c.quantized);
        // Seed 9 differs from the checkpoint's seed 1, so control weights that were not applied
        // cannot match by chance.
        auto model = tinyModel(9);
        const auto before = model->parameterMap();
        // Starts after loading, so the messages checked below come from applying alone.
        kit::log::LogCapture capture;
        ZImageControlWeightsMapping::applyControlnetWeights(loaded.weights, *model, loaded.manifest, logger);
        expectControlEquals(*model, loaded.weights, before);
        EXPECT_TRUE(capture.messages("quorvane.zimage", kit::log::Level::warning).empty());
        EXPECT_TRUE(capture.messages("quorvane.zimage", kit::log::Level::error).empty());
        EXPECT_EQ(capture.messages("quorvane.zimage", kit::log::Level::info).back(), "Applied controlnet weights");
        EXPECT_EQ(capture.contains("Applied quantization to controlnet (8-bit, group_size=32)"), c.quantized);
        // The manifest makes the mapping replace linear layers with quantized ones, which the cast
        // detects; without a manifest the cast must yield null.
        EXPECT_EQ(static_cast<bool>(
                      std::dynamic_pointer_cast<kit::nn::QuantizedLinear>(model->controlLayers[1]->attention->toQ)),
                  c.quantized);
    }
}

TEST(ZImageControlWeightsMappingTest, BlockTablePrefersModulationZeroAndRefusesMisfits) {
    auto model = tinyModel(3);
    auto& block = *model->controlLayers[1];
    const auto p = std::string("control_layers.1");
    mx::random::seed(4);
    // Both candidates take the shape of the one modulation weight in the block, so either would
    // fit and only the preference decides.
    auto modulation0 = mx::random::normal(block.adaLNModulation[0]->weight.shape());
    auto modulation1 = mx::random::normal(block.adaLNModulation[0]->weight.shape());
    auto afterProj = mx::random::normal(block.afterProj->weight.shape());

    // With just index 1 in the checkpoint, its tensor lands in slot 0 of the module's list:
    // checkpoint index and list position are not the same thing.
    ZImageControlWeightsMapping::applyControlTransformerBlockWeights(
        {{p + ".adaLN_modulation.1.weight", modulation1}, {p + ".after_proj.weight", afterProj}}, p, block, logger);
    EXPECT_TRUE(mx::array_equal(block.adaLNModulation[0]->weight, modulation1).item<bool>());
    EXPECT_TRUE(mx::array_equal(block.afterProj->weight, afterProj).item<bool>());
    // Now both indices are present and index 0 wins over index 1.
    ZImageControlWeightsMapping::applyControlTransformerBlockWeights(
        {{p + ".adaLN_modulation.0.weight", modulation0}, {p + ".adaLN_modulation.1.weight", modulation1}}, p, block,
        logger);
    EXPECT_TRUE(mx::array_equal(block.adaLNModulation[0]->weight, modulation0).item<bool>());

    // A tensor of the wrong shape: logged, and the block keeps every value.
    const auto before = block.parameterMap();
    kit::log::LogCapture capture;
    // The zeros for after_proj have the right shape and would fit; the 3 x 3 tensor does not. The
    // block is applied as a whole or not at all, so the valid tensor must not get through either.
    ZImageControlWeightsMapping::applyControlTransformerBlockWeights(
        {{p + ".after_proj.weight", mx::zeros(block.afterProj->weight.shape())},
         {p + ".feed_forward.w1.weight", mx::zeros({3, 3})}},
        p, block, logger);
    for (const auto& [path, value] : block.parameterMap())
        EXPECT_TRUE(mx::array_equal(value, before.at(path)).item<bool>()) << path;
    // Asserted before indexing, since reading element 0 of an empty list would be undefined.
    ASSERT_EQ(capture.messages("quorvane.zimage", kit::log::Level::error).size(), 1u);
    EXPECT_TRUE(capture.messages("quorvane.zimage", kit::log::Level::error)[0].starts_with(
        "Failed to apply weights to control_layers.1: "));
}

TEST(ZImageControlWeightsMappingTest, ManifestPathNamesEmptyBlocksByTheirModulePrefix) {
    TempDir dir;
    auto checkpoint = controlCheckpoint(5);
    // The trailing dot limits the match to block 1; without it a name such as control_layers.10
    // would match too. Erasing before quantization keeps the block out of the quantized file as
    // well.
    std::erase_if(checkpoint, [](const auto& entry) { return entry.first.starts_with("control_layers.1."); });
    writeSafeTensors(dir / "cn.safetensors", checkpoint);
    ZImageQuantizer::quantizeControlnet(dir / "cn.safetensors", dir / "q",
                                        ZImageQuantizationSpec(32, 8, ZImageQuantizationMode::affine));
    auto loaded = ZImageControlPipeline(logger).loadControlnetFromDirectory(dir / "q", mx::bfloat16, std::nullopt);
    auto model = tinyModel(6);
    kit::log::LogCapture capture;
    ZImageControlWeightsMapping::applyControlnetWeights(loaded.weights, *model, loaded.manifest, logger);
    // The warning uses the module name controlLayers.1, although the checkpoint spells the prefix
    // control_layers.1.
    EXPECT_EQ(capture.messages("quorvane.zimage", kit::log::Level::warning),
              std::vector<std::string>{"controlLayers.1 received no matching weights; skipping apply."});
    // An empty block is skipped by itself: block 0 still receives its weights.
    EXPECT_TRUE(mx::array_equal(model->controlLayers[0]->afterProj->weight,
                                loaded.weights.at("control_layers.0.after_proj.weight"))
                    .item<bool>());
}

TEST(ZImageControlWeightsMappingTest, BaseCheckpointFillsEverythingButTheControlNetwork) {
    auto source = tinyModel(7);
    Weights checkpoint;
    for (auto& [path, p] : source->parameters()) {
        if (isControlNetworkPath(path)) continue;
        auto name = path;
        // The checkpoint keeps both caption layers under one numbered prefix. The offsets 13 and
        // 15 are the lengths of the module prefixes including the dot, so capEmbedNorm.weight
        // becomes cap_embedder.0.weight.
        if (name.starts_with("capEmbedNorm.")) name = "cap_embedder.0." + name.substr(13);
        if (name.starts_with("capEmbedLinear.")) name = "cap_embedder.1." + name.substr(15);
        checkpoint.emplace(name, p);
    }
    mx::random::seed(8);
    // Supplies one pad token and leaves the other out, to cover both outcomes in a single run.
    checkpoint.emplace("cap_pad_token", mx::random::normal({1, 64}));

    auto model = tinyModel(10);
    const auto before = model->parameterMap();
    kit::log::LogCapture capture;
    ZImageControlWeightsMapping::applyControlTransformer(checkpoint, *model, std::nullopt, logger);
    const auto expected = source->parameterMap();
    for (const auto& [path, p] : model->parameters()) {
        // Control paths must keep the values of seed 10, while all others must now equal the
        // source model of seed 7.
        const auto& want = isControlNetworkPath(path) ? before.at(path) : expected.at(path);
        EXPECT_TRUE(mx::array_equal(p, want).item<bool>()) << path;
    }
    EXPECT_FALSE(model->xPadToken) << "absent pad token stays unset";
    ASSERT_TRUE(model->capPadToken);
    // Reshaped to the checkpoint's 1 x 64 so that the comparison depends on the values and not on
    // how the model shapes the token.
    EXPECT_TRUE(
        mx::array_equal(mx::reshape(*model->capPadToken, {1, 64}), checkpoint.at("cap_pad_token")).item<bool>());
    // No other line is expected, so the absence of control tensors and of one pad token passes
    // without a warning.
    EXPECT_EQ(capture.messages("quorvane.zimage"),
              std::vector<std::string>{"Applied base transformer weights to control transformer"});
}
