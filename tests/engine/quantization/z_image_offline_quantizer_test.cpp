// The offline quantizer: requests it refuses, shard planning, the selection
// rule, the files it writes, and copies that load back into working networks.

#include <gtest/gtest.h>

#include <fstream>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/quantization/z_image_quantization_error.h"
#include "engine/quantization/z_image_quantizer.h"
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
namespace fs = std::filesystem;
using namespace zimage;
using quorvane::testing::maxAbsDifference;
using quorvane::testing::TempDir;
using quorvane::testing::writeSafeTensors;
using quorvane::testing::writeText;

namespace {

// The name must match the one given to the log capture further down, or that test would find no
// messages.
const kit::log::Logger logger("quorvane.zimage");

// Lists folders as well as files, relative to the given folder and with forward slashes. Directory
// iteration has no fixed order, so the names are sorted to make exact comparison possible.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(e.path(), folder).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

/// The snapshot's transformer and text encoder, loaded as the pipelines load them.
struct Loaded {
    std::shared_ptr<ZImageTransformer2DModel> transformer;
    std::shared_ptr<QwenTextEncoder> textEncoder;
};

// Builds both networks from the configurations, then fills and verifies them one after the other.
// The manifest is read first because applying the weights needs it to know which layers are
// quantized. Verification follows each apply since applying reports a mismatch to the log and does
// not throw, so without it a half-filled network could reach the tests.
Loaded load(const fs::path& snapshot) {
    ZImageWeightsMapper mapper(snapshot, logger);
    auto configs = ZImageModelConfigs::load(snapshot);
    auto manifest = mapper.loadQuantizationManifest();
    Loaded loaded{std::make_shared<ZImageTransformer2DModel>(configs.transformer),
                  std::make_shared<QwenTextEncoder>(quorvane::testing::textEncoderConfiguration(configs.textEncoder))};
    auto weights = mapper.loadTransformer(mx::bfloat16);
    ZImageWeightsMapping::applyTransformer(weights, *loaded.transformer, manifest, logger);
    ZImageWeightsMapping::verifyTransformer(weights, *loaded.transformer);
    weights = mapper.loadTextEncoder(mx::bfloat16);
    ZImageWeightsMapping::applyTextEncoder(weights, *loaded.textEncoder, manifest, logger);
    ZImageWeightsMapping::verifyTextEncoder(weights, *loaded.textEncoder);
    return loaded;
}

/// Fills `plain` (a float network of the same configuration) with `quantized`'s
/// parameters in float32, each quantized layer's weight dequantized.
void copyDequantized(const kit::nn::Module& quantized, kit::nn::Module& plain) {
    // Filled in two passes, and the order matters: the dequantized weights go in first and the
    // second pass leaves paths already present alone.
    std::map<std::string, mx::array> weights;
    // A quantized layer keeps packed integers under the same ".weight" path that the float network
    // uses for real values, so the weight has to be expanded here.
    for (const auto& [path, module] : quantized.modules())
        if (auto* q = dynamic_cast<const kit::nn::QuantizedLinear*>(module.get()))
            weights.insert_or_assign(path + ".weight", q->dequantizedWeight(mx::float32));
    // Quantized layers also own scales and possibly biases that a float network has no place for.
    // Looking each path up in this map drops them.
    auto wanted = plain.parameterMap();
    for (const auto& [path, tensor] : quantized.parameters())
        if (wanted.count(path) && !weights.count(path)) weights.insert_or_assign(path, mx::astype(tensor, mx::float32));
    // The checks turn a missing or misshapen parameter into a failure. Otherwise the reference
    // network could keep initial values and the comparison would mean nothing.
    plain.update(weights, kit::nn::UpdateCheck::shapes | kit::nn::UpdateCheck::allParametersSet);
}

bool isQuantized(const std::shared_ptr<kit::nn::Linear>& layer) {
    return dynamic_cast<const kit::nn::QuantizedLinear*>(layer.get()) != nullptr;
}

}  // namespace

// Both entry points must check the settings before they look at the source. The source paths do
// not exist, so a later check would give a different error.
TEST(OfflineQuantizer, UnsupportedRequestsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        int64_t groupSize, bits;
        ZImageQuantizationError::Case kind;
        std::string description;
    };
    // The third case is wrong in both settings and fixes the order of the checks: with group size
    // 16 and 3 bits, the group size is the one reported.
    for (const auto& c :
         {Case{16, 8, ZImageQuantizationError::Case::invalidGroupSize,
               "Invalid group size: 16. Supported sizes: 32, 64, 128"},
          Case{32, 3, ZImageQuantizationError::Case::invalidBits, "Invalid bits: 3. Supported values: 4, 8"},
          Case{16, 3, ZImageQuantizationError::Case::invalidGroupSize,
               "Invalid group size: 16. Supported sizes: 32, 64, 128"}}) {
        TempDir dir;
        ZImageQuantizationSpec spec(c.groupSize, c.bits, ZImageQuantizationMode::affine);
        for (bool controlnet : {false, true}) {
            try {
                if (controlnet)
                    ZImageQuantizer::quantizeControlnet(dir / "src.safetensors", dir / "out", spec);
                else
                    ZImageQuantizer::quantizeAndSave(dir / "src", dir / "out", spec);
                ADD_FAILURE() << "accepted";
            } catch (const ZImageQuantizationError& e) {
                EXPECT_EQ(e.kind, c.kind);
                EXPECT_EQ(e.description(), c.description);
            }
            // The output folder must not even be created, so a refused request leaves nothing to
            // tidy up.
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
    }
}

// Planning takes tensor sizes and returns groups of their indices, filling one shard until the
// next tensor would pass the limit. The cases pin that limit between 4.5e9, which still fits in
// one shard, and 5e9, which cannot take one more.
TEST(OfflineQuantizer, ShardPlanning) {
    using Plan = std::vector<std::vector<size_t>>;
    // The first two add up to 4e9 and stay together; the third would make 6e9, so it opens a new
    // shard.
    EXPECT_EQ(ZImageQuantizer::planShards({2'000'000'000, 2'000'000'000, 2'000'000'000}), (Plan{{0, 1}, {2}}));
    EXPECT_EQ(ZImageQuantizer::planShards({2'250'000'000, 2'250'000'000}), (Plan{{0, 1}}));
    // A tensor is never split, so a large one gets a shard to itself.
    EXPECT_EQ(ZImageQuantizer::planShards({5'000'000'000}), (Plan{{0}}));
    // Tensors keep their order. The last one would fit beside the first, but the plan does not go
    // back to an earlier shard.
    EXPECT_EQ(ZImageQuantizer::planShards({1, 5'000'000'000, 1}), (Plan{{0}, {1}, {2}}));
    // No tensors give an empty plan, not a plan with one empty shard.
    EXPECT_EQ(ZImageQuantizer::planShards({}), Plan{});
    // A lone shard has no number in its name. Otherwise the index counts from 1 and both numbers
    // are padded to five digits.
    EXPECT_EQ(ZImageQuantizer::shardFileName(1, 1), "model.safetensors");
    EXPECT_EQ(ZImageQuantizer::shardFileName(2, 3), "model-00002-of-00003.safetensors");
}

// Holds no state of its own: the parameter is the whole quantization setting, and each test makes
// its own folder.
class QuantizedCopy : public ::testing::TestWithParam<ZImageQuantizationSpec> {};

// Runs the full path for one setting: write a snapshot, quantize it, load the result as the
// pipelines do, and compare it with a float network holding the dequantized weights. This
// separates errors of the quantized arithmetic from the loss of precision that quantizing itself
// causes.
TEST_P(QuantizedCopy, LoadsAsQuantizedAndComputesWhatItsDequantizedWeightsCompute) {
    const auto& spec = GetParam();
    TempDir dir;
    quorvane::testing::writeGoldenSnapshot(dir / "source");
    // These extra files probe what is copied. The readme and everything under the tokenizer folder
    // come along, while the licence, the image and the additional scheduler file do not.
    writeText(dir / "source/README.md", "readme");
    writeText(dir / "source/LICENSE", "licence");
    // A stale manifest in the source must not end up in the output. An empty object lacks required
    // keys, so loading the written manifest below would throw if this one had been copied.
    writeText(dir / "source/quantization.json", "{}");
    writeText(dir / "source/image.png", "png");
    writeText(dir / "source/tokenizer/extra/nested.txt", "nested");
    writeText(dir / "source/scheduler/other.json", "{}");

    ZImageQuantizer::quantizeAndSave(dir / "source", dir / "out", spec, "owner/model", std::nullopt);

    // The comparison is exact, so both a file too many and a file too few fail. The tiny weights
    // fit in one shard per component, hence the unnumbered file names.
    EXPECT_EQ(
        entries(dir / "out"),
        (std::vector<std::string>{
            "README.md", "model_index.json", "quantization.json", "scheduler", "scheduler/scheduler_config.json",
            "text_encoder", "text_encoder/config.json", "text_encoder/model.safetensors", "tokenizer",
            "tokenizer/extra", "tokenizer/extra/nested.txt", "tokenizer/tokenizer.json",
            "tokenizer/tokenizer_config.json", "transformer", "transformer/config.json",
            "transformer/model.safetensors", "vae", "vae/config.json", "vae/diffusion_pytorch_model.safetensors"}));
    auto manifest = ZImageQuantizationManifest::load(dir / "out/quantization.json");
    EXPECT_EQ(manifest.modelId, "owner/model");
    EXPECT_FALSE(manifest.revision);
    EXPECT_EQ(manifest.mode, rawValue(spec.mode));
    std::set<std::string> layerNames;
    for (const auto& layer : manifest.layers) {
        layerNames.insert(layer.name);
        // The part before the first dot is the component, as in "transformer" for
        // "transformer.layers.0.attention.to_q", and it is also the folder that holds the file.
        auto component = layer.name.substr(0, layer.name.find('.'));
        EXPECT_EQ(layer.file, component + "/model.safetensors");
        EXPECT_EQ(layer.quantFile, layer.file);
    }
    // Layers inside the blocks are taken, the modulation layer included. The time embedder, the
    // final layer, the caption embedder and the token embedding stay in floating point.
    EXPECT_TRUE(layerNames.count("transformer.layers.0.attention.to_q"));
    EXPECT_TRUE(layerNames.count("transformer.layers.1.adaLN_modulation.0"));
    EXPECT_FALSE(layerNames.count("transformer.t_embedder.mlp.2"));
    EXPECT_FALSE(layerNames.count("transformer.all_final_layer.2-1.linear"));
    // A group has to divide the columns evenly: 170 is 5 groups of 32 with 10 left, or 2 groups of
    // 64 with 42 left.
    EXPECT_FALSE(layerNames.count("transformer.layers.0.feed_forward.w2")) << "170 columns fit no group";
    EXPECT_FALSE(layerNames.count("transformer.cap_embedder.1"));
    EXPECT_FALSE(layerNames.count("text_encoder.model.embed_tokens"));
    // The text encoder is narrower than the transformer, so with groups of 64 this layer is
    // skipped and the same snapshot yields a shorter manifest.
    EXPECT_EQ(layerNames.count("text_encoder.model.layers.0.mlp.up_proj"), spec.groupSize == 32 ? 1u : 0u);

    auto loaded = load(dir / "out");
    // The cast proves that loading replaced the plain layer. The settings checked next come from
    // the manifest on disk, not from the object passed to the quantizer.
    auto q = std::dynamic_pointer_cast<kit::nn::QuantizedLinear>(loaded.transformer->layers[0]->attention->toQ);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->spec().groupSize, spec.groupSize);
    EXPECT_EQ(q->spec().bits, spec.bits);
    EXPECT_EQ(q->spec().mode, rawValue(spec.mode));
    // A layer that the manifest leaves out must load as a plain one.
    EXPECT_FALSE(isQuantized(loaded.transformer->layers[0]->feedForward->w2));
    // 32 input features fit groups of 32 only.
    EXPECT_EQ(isQuantized(loaded.textEncoder->encoder->layers[0]->self_attn->q_proj), spec.groupSize == 32);

    // Takes the configuration from the loaded network so that both have the same paths and shapes,
    // which the copy requires.
    ZImageTransformer2DModel transformer(loaded.transformer->configuration());
    copyDequantized(*loaded.transformer, transformer);
    // The pad tokens are handed over in a step of their own after the parameters. Both are
    // dereferenced here, so the loaded network must have them.
    transformer.setPadTokens(mx::astype(*loaded.transformer->xPadToken, mx::float32),
                             mx::astype(*loaded.transformer->capPadToken, mx::float32));
    for (const auto& c : quorvane::testing::transformerGoldenCases()) {
        SCOPED_TRACE(c.name);
        // The quantized network runs in bfloat16 and the reference in float32, so the tolerance
        // covers rounding of the inputs and activations as well as the quantized products.
        auto got = loaded.transformer->forward(mx::astype(c.latents, mx::bfloat16), c.timestep,
                                               mx::astype(c.prompt, mx::bfloat16));
        auto want = transformer.forward(c.latents, c.timestep, c.prompt);
        // The tolerance is relative to the largest output: with a peak of 2.0, a value may be off
        // by up to 0.1.
        float scale = mx::max(mx::abs(want)).item<float>();
        EXPECT_LT(maxAbsDifference(mx::astype(got, mx::float32), want), 0.05f * scale);
    }

    QwenTextEncoder textEncoder(loaded.textEncoder->configuration);
    copyDequantized(*loaded.textEncoder, textEncoder);
    // One sequence of five token ids; the leading 1 is the batch dimension.
    auto ids = mx::array({3, 17, 42, 5, 90}, {1, 5}, mx::int32);
    // Takes the first entry of the result, which belongs to the single sequence in the batch.
    auto got = loaded.textEncoder->encodeForZImage(ids)[0];
    auto want = textEncoder.encodeForZImage(ids)[0];
    float scale = mx::max(mx::abs(want)).item<float>();
    EXPECT_LT(maxAbsDifference(mx::astype(got, mx::float32), want), 0.05f * scale);
}

INSTANTIATE_TEST_SUITE_P(Specs, QuantizedCopy,
                         ::testing::Values(ZImageQuantizationSpec(32, 8, ZImageQuantizationMode::affine),
                                           ZImageQuantizationSpec(64, 8, ZImageQuantizationMode::affine),
                                           ZImageQuantizationSpec(32, 4, ZImageQuantizationMode::mxfp4)),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique. The settings are joined without
                             // separators, so affine at 8 bits gives "affine8Group32" and mxfp4 at
                             // 4 bits gives "mxfp44Group32".
                             return rawValue(info.param.mode) + std::to_string(info.param.bits) + "Group" +
                                    std::to_string(info.param.groupSize);
                         });

// Without the manifest the network keeps plain layers, whose shapes differ from the packed
// tensors. At 8 bits, four values share one 32-bit word, so a row of 64 columns is stored as 16.
TEST(OfflineQuantizer, AQuantizedCheckpointWithoutItsManifestDoesNotFit) {
    TempDir dir;
    quorvane::testing::writeGoldenSnapshot(dir / "source");
    ZImageQuantizer::quantizeAndSave(dir / "source", dir / "out", ZImageQuantizationSpec());
    auto weights = ZImageWeightsMapper(dir / "out", logger).loadTransformer(mx::bfloat16);
    ZImageTransformer2DModel model(ZImageModelConfigs::load(dir / "out").transformer);

    // Must exist before the weights are applied, because the failure shows up as a log message and
    // not as an exception.
    kit::log::LogCapture capture;
    // The missing manifest is passed as an empty optional, so no layer is swapped before the
    // tensors are matched to the parameters.
    ZImageWeightsMapping::applyTransformer(weights, model, std::nullopt, logger);
    auto errors = capture.messages("quorvane.zimage", kit::log::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    // The check stops before the layer's name, so the test does not depend on which mismatch is
    // met first.
    EXPECT_TRUE(errors[0].starts_with("Failed to apply weights to transformer: shape mismatch at ")) << errors[0];
    // Verification is the step that turns the logged failure into an exception. A caller that
    // skips it would go on with an unfilled network.
    EXPECT_THROW(ZImageWeightsMapping::verifyTransformer(weights, model), ZImageWeightsMapping::IncompleteWeightsError);
}

// The output folder exists beforehand with a file in it, so cleaning up cannot mean deleting the
// whole folder.
TEST(OfflineQuantizer, AFailedRunLeavesNoShardsAndKeepsWhatWasThere) {
    TempDir dir;
    quorvane::testing::writeGoldenSnapshot(dir / "source");
    // Only the text encoder is damaged; the transformer is still readable. Whatever had been
    // written for it by the time of the failure must be gone afterwards.
    writeText(dir / "source/text_encoder/model.safetensors", "not a safetensors file");
    writeText(dir / "out/keep.txt", "mine");
    EXPECT_ANY_THROW(ZImageQuantizer::quantizeAndSave(dir / "source", dir / "out", ZImageQuantizationSpec()));
    // Folders are listed too, so empty component folders left behind would also fail here.
    EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"keep.txt"});
}

TEST(OfflineQuantizer, ControlnetFileWithTheSelectionRuleAndItsProgressLines) {
    TempDir dir;
    // The whole numbers 0 to 63 are exact in bfloat16, which has 8 significant bits, so the copy
    // can be compared with no tolerance.
    auto bias = mx::astype(mx::arange(64), mx::bfloat16);
    // The names and shapes cover the selection rule: a normal layer, a bias, a width that does not
    // fit, a flat tensor and two layers outside the blocks. With groups of 64, the 100 columns of
    // "odd.weight" would leave 36 over.
    writeSafeTensors(dir / "cn/a.safetensors",
                     {{"control_layers.0.attention.to_q.weight", mx::astype(mx::ones({64, 64}), mx::bfloat16)},
                      {"control_layers.0.attention.to_out.0.bias", bias},
                      {"odd.weight", mx::ones({64, 100})},
                      {"flat.weight", mx::ones({64})},
                      {"cap_embedder.1.weight", mx::ones({64, 64})},
                      {"all_final_layer.2-1.linear.weight", mx::ones({64, 64})}});
    // Repeats a name from the first file with a shape that fits. The later file wins: seven stored
    // tensors become six loaded ones, and "odd.weight" is quantized as 64x64.
    writeSafeTensors(dir / "cn/b.safetensors", {{"odd.weight", mx::ones({64, 64})}});
    writeText(dir / "out/other.txt", "kept");

    ::testing::internal::CaptureStdout();
    ZImageQuantizer::quantizeControlnet(
        dir / "cn", dir / "out", ZImageQuantizationSpec(64, 8, ZImageQuantizationMode::affine), std::nullopt, true);
    // Ends the capture and returns the text, so that messages of the checks below are not
    // swallowed.
    auto printed = ::testing::internal::GetCapturedStdout();

    auto out = (dir / "out/model.safetensors").string();
    // Layers are reported in name order. The six tensors split into 3 quantized, 2 skipped and a
    // bias that is counted in neither group, since it is not a weight. The caption embedder is
    // skipped although its shape fits, while the final layer is taken here, unlike in the
    // transformer run above.
    EXPECT_EQ(printed,
              "WARNING: Found 2 .safetensors files. Consider using --file to specify one.\n"
              "  - a.safetensors\n  - b.safetensors\n"
              "Quantizing 2 safetensors file(s)\n"
              "Loaded 6 tensors\n"
              "  Quantized: all_final_layer.2-1.linear.weight [64x64]\n"
              "  Skipped: cap_embedder.1.weight\n"
              "  Quantized: control_layers.0.attention.to_q.weight [64x64]\n"
              "  Skipped: flat.weight\n"
              "  Quantized: odd.weight [64x64]\n"
              "Quantized 3 layers, skipped 2\n"
              "Evaluating quantized tensors...\n"
              "Saving to " +
                  out +
                  "...\n"
                  "Saved quantized weights to " +
                  out +
                  "\n"
                  "Saved manifest to " +
                  (dir / "out/controlnet_quantization.json").string() +
                  "\n"
                  "ControlNet quantization complete!\n");
    // The unrelated file survives a run into an existing folder, and the manifest has its own name
    // beside the weights.
    EXPECT_EQ(entries(dir / "out"),
              (std::vector<std::string>{"controlnet_quantization.json", "model.safetensors", "other.txt"}));
    auto written = mx::load_safetensors(out).first;
    // Packed values are stored as 32-bit words and the scales as float32, even though the source
    // weight was bfloat16. Tensors that are not quantized keep their own type.
    EXPECT_EQ(written.at("control_layers.0.attention.to_q.weight").dtype(), mx::uint32);
    EXPECT_EQ(written.at("control_layers.0.attention.to_q.scales").dtype(), mx::float32);
    EXPECT_EQ(written.at("control_layers.0.attention.to_out.0.bias").dtype(), mx::bfloat16);
    EXPECT_EQ(maxAbsDifference(written.at("control_layers.0.attention.to_out.0.bias"), bias), 0.0f);
    // A skipped tensor is still written with its full shape, so the output is a complete
    // checkpoint.
    EXPECT_EQ(written.at("cap_embedder.1.weight").shape(), (mx::Shape{64, 64}));
    auto manifest = ZImageQuantizer::loadControlnetManifest(dir / "out");
    ASSERT_TRUE(manifest);
    // No model id was passed, and the manifest leaves it unset instead of storing an empty text.
    EXPECT_FALSE(manifest->modelId);
    ASSERT_EQ(manifest->layers.size(), 3u);
    // Entries follow the name order of the printed lines: the final layer is at 0, this one at 1
    // and "odd" at 2.
    EXPECT_EQ(manifest->layers[1].name, "control_layers.0.attention.to_q");
    EXPECT_EQ(manifest->layers[1].file, "model.safetensors");

    // Naming a file that the folder lacks is an error; there is no falling back to the files that
    // are there.
    EXPECT_THROW(ZImageQuantizer::quantizeControlnet(dir / "cn", dir / "out2", ZImageQuantizationSpec(),
                                                     std::string("missing.safetensors")),
                 ZImageQuantizationError);
    // The path exists but has another extension, which counts as finding no safetensors at all,
    // not as a file that failed to parse.
    writeText(dir / "weights.bin", "x");
    try {
        ZImageQuantizer::quantizeControlnet(dir / "weights.bin", dir / "out3", ZImageQuantizationSpec());
        ADD_FAILURE() << "accepted";
    } catch (const ZImageQuantizationError& e) {
        EXPECT_EQ(e.kind, ZImageQuantizationError::Case::noSafetensorsFound);
    }
}
