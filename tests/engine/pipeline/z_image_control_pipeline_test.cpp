/*
 * Drives a control pipeline over tiny seeded transformers and checks what it holds, frees and
 * computes. Most tests skip real loading: they put a model, ids or paths straight into
 * stateForTesting() and then call one public operation. Results are judged in two ways, by the
 * numbers a forward pass returns and by the exact log lines captured under the "quorvane.zimage"
 * label, so the wording and the label belong to the tested behaviour. The helpers reseed the
 * global random generator before drawing, which keeps inputs and adapters repeatable whatever ran
 * earlier.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/lora/lora_error.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "kit/log/logger.h"
#include "kit/nn/quantize.h"
#include "kit/nn/quantized_linear.h"
#include "tests/support/array_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_control_transformer.h"
#include "tests/support/tiny_snapshot.h"

namespace mx = mlx::core;
using namespace zimage;
using quorvane::testing::maxAbsDifference;

namespace {

using quorvane::testing::isControlNetworkPath;
using quorvane::testing::tinyControlBaseConfig;

std::shared_ptr<ZImageControlTransformer2DModel> tinyControlModel() {
    return quorvane::testing::tinyControlTransformer(7);
}

// Changes just the main layer count of the shared tiny configuration. The default of 4 has to fit
// the model from tinyControlModel(), because plainTwin() fills a transformer of this size from
// that model's parameters.
ZImageTransformerConfig tinyBase(int64_t layers = 4) {
    auto base = tinyControlBaseConfig();
    base.nLayers = layers;
    return base;
}

// Builds a transformer without a control network that shares the base weights of the given model,
// as the reference for what the output should be when control adds nothing.
std::shared_ptr<ZImageTransformer2DModel> plainTwin(ZImageControlTransformer2DModel& control) {
    auto plain = std::make_shared<ZImageTransformer2DModel>(tinyBase());
    // The flags demand matching shapes and a value for every parameter of the plain model. Surplus
    // entries have to be tolerated, since the control model's map also carries control-network
    // tensors that have no place here.
    plain->update(control.parameterMap(), kit::nn::UpdateCheck::shapes | kit::nn::UpdateCheck::allParametersSet);
    return plain;
}

struct Inputs {
    mx::array latents, timestep, prompt, control;
};

Inputs inputs() {
    // Seeding inside the function gives the same values on every call. The braced list below is
    // evaluated left to right, so reordering its draws would change the numbers each field
    // receives.
    mx::random::seed(5);
    return {mx::random::normal({1, 4, 8, 8}), mx::array({0.4f}), mx::random::normal({1, 12, 24}),
            mx::random::normal({1, 5, 1, 8, 8})};
}

// An empty probe leaves the pipeline with its default reading of free memory; a test passes its
// own function to fix the figure.
ZImageControlPipeline makePipeline(ZImageControlPipeline::AvailableMemoryProbe probe = {}) {
    return ZImageControlPipeline(kit::log::Logger("quorvane.zimage"), nullptr, std::move(probe));
}

}  // namespace

TEST(ZImageControlPipelineTest, NewPipelineHoldsNothing) {
    auto pipeline = makePipeline();
    // The pointers are joined with ||, so one leftover member is enough to fail the check, though
    // the failure does not say which one.
    EXPECT_FALSE(pipeline.stateForTesting().tokenizer || pipeline.stateForTesting().textEncoder ||
                 pipeline.stateForTesting().vae || pipeline.stateForTesting().transformer);
    EXPECT_FALSE(pipeline.stateForTesting().modelConfigs || pipeline.stateForTesting().quantManifest ||
                 pipeline.stateForTesting().snapshot || pipeline.stateForTesting().loadedModelId ||
                 pipeline.stateForTesting().loadedControlnetWeightsId ||
                 pipeline.stateForTesting().cachedPromptEmbedding);
    EXPECT_EQ(pipeline.stateForTesting().logger.label(), "quorvane.zimage");
}

TEST(ZImageControlPipelineTest, ControlTransformerCopiesTheBaseAndAddsTheControlLayout) {
    auto pipeline = makePipeline();
    auto base = tinyBase(30);
    // The call returns a model although the directory does not exist, so the layout checked below
    // follows from the configuration and not from stored weights.
    auto model = pipeline.loadControlTransformer("/nonexistent", base);
    const auto& c = model->configuration();
    EXPECT_EQ(model->layers.size(), 30u);
    EXPECT_EQ(model->controlLayers.size(), 15u);
    EXPECT_EQ(model->controlNoiseRefiner.size(), 2u);
    // Control sits on every second main layer: 30 layers give the places 0, 2, ... 28, which are
    // the 15 control layers counted above.
    EXPECT_EQ(c.controlLayersPlaces, (std::vector<int64_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28}));
    EXPECT_EQ(c.controlRefinerLayersPlaces, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(c.controlInDim, 33);
    EXPECT_TRUE(c.addControlNoiseRefiner);
    // The embedder takes 4 values for each of the 33 control channels, 4 * 33 = 132 inputs.
    EXPECT_EQ(model->controlAllXEmbedder.at("2-1")->inputDims(), 4 * 33);
    // Rebuilds a plain base configuration from the control one so that a single comparison covers
    // the copied fields. A field added to the base type must be listed here too, or its default
    // would be compared instead of the copied value.
    const ZImageTransformerConfig copied{.inChannels = c.inChannels,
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
                                         .axesLens = c.axesLens};
    EXPECT_EQ(copied, base);
}

TEST(ZImageControlPipelineTest, UnloadTransformerKeepsTheModelRecordAndLogs) {
    auto pipeline = makePipeline();
    {
        kit::log::LogCapture capture;
        pipeline.unloadTransformer();  // nothing loaded: still logs
        EXPECT_EQ(capture.messages("quorvane.zimage", kit::log::Level::info),
                  std::vector<std::string>{"Transformer unloaded for memory optimization"});
    }
    // The ids and the snapshot path are planted by hand, so the test can tell that unloading drops
    // the model pointer and leaves the three records untouched.
    pipeline.stateForTesting().transformer = tinyControlModel();
    pipeline.stateForTesting().loadedModelId = "Tongyi-MAI/Z-Image-Turbo";
    pipeline.stateForTesting().loadedControlnetWeightsId = "/weights/cn.safetensors";
    pipeline.stateForTesting().snapshot = "/snapshot";
    pipeline.unloadTransformer();
    EXPECT_FALSE(pipeline.stateForTesting().transformer);
    EXPECT_EQ(pipeline.stateForTesting().loadedModelId, "Tongyi-MAI/Z-Image-Turbo");
    EXPECT_EQ(pipeline.stateForTesting().loadedControlnetWeightsId, "/weights/cn.safetensors");
    EXPECT_EQ(pipeline.stateForTesting().snapshot, std::filesystem::path("/snapshot"));
}

TEST(ZImageControlPipelineTest, TokenizerComesFromTheSnapshotsTokenizerFolder) {
    quorvane::testing::TempDir snapshot;
    auto pipeline = makePipeline();
    try {
        pipeline.loadTokenizer(snapshot.path());
        // Without this line a call that does not throw would let the test pass with none of its
        // checks run.
        FAIL() << "a snapshot without a tokenizer folder loads nothing";
    } catch (const QwenTokenizerError& e) {
        EXPECT_EQ(e.kind(), QwenTokenizerError::Case::directoryNotFound);
        EXPECT_EQ(e.path(), snapshot.path() / "tokenizer");
    }
}

TEST(ZImageControlPipelineTest, AvailableMemoryComesFromTheKernelOrAProbe) {
    EXPECT_GT(systemFreeMemory(), 0u) << "MemAvailable (or the cgroup's room) of this machine";
    EXPECT_GT(makePipeline().getAvailableMemory(), 0u) << "read from the kernel by default";
    // The default reading was just shown to be above zero, so a result of 0 can come only from the
    // injected function.
    EXPECT_EQ(makePipeline([] { return uint64_t{0}; }).getAvailableMemory(), 0u) << "an injected probe";
}

TEST(ZImageControlPipelineTest, ClearingZeroesTheControlNetworkOnly) {
    auto pipeline = makePipeline();
    {
        kit::log::LogCapture capture;
        pipeline.clearControlnetWeights();  // no transformer: silent
        EXPECT_TRUE(capture.messages("quorvane.zimage").empty());
    }
    auto model = tinyControlModel();
    // This must precede the snapshot of the parameters on the next line, so that both maps
    // describe the model without that output layer.
    model->controlLayers[1]->attention->toOut.clear();  // an empty output list leaves nothing to zero there
    auto before = model->parameterMap();
    pipeline.stateForTesting().transformer = model;
    kit::log::LogCapture capture;
    pipeline.clearControlnetWeights();
    EXPECT_EQ(
        capture.messages("quorvane.zimage", kit::log::Level::info),
        (std::vector<std::string>{"Clearing controlnet weights to free memory...", "Controlnet weights cleared"}));

    size_t zeroed = 0;
    for (const auto& [path, after] : model->parameterMap()) {
        const auto& old = before.at(path);
        EXPECT_EQ(after.shape(), old.shape()) << path;
        EXPECT_EQ(after.dtype(), old.dtype()) << path;
        if (isControlNetworkPath(path)) {
            EXPECT_EQ(mx::max(mx::abs(after)).item<float>(), 0.0f) << path;
            // MLX arrays are lazy and data_size() describes the real buffer, so the array has to
            // be evaluated first. A broadcast zero stores one element whatever its shape: a 64 x
            // 64 tensor reports size 4096 but data_size 1. That is how the test sees that memory
            // was released and not just overwritten.
            mx::eval(after);
            EXPECT_EQ(after.data_size(), 1u) << path << ": zeros that hold the whole tensor's memory";
            ++zeroed;
        } else {
            EXPECT_TRUE(mx::array_equal(after, old).item<bool>()) << path;
        }
    }
    // Guards against a path predicate that matches nothing, which would leave the zero checks
    // above unexecuted.
    EXPECT_GT(zeroed, 0u);
}

TEST(ZImageControlPipelineTest, ClearedControlNetworkLeavesThePlainTransformersOutput) {
    auto in = inputs();
    for (bool quantized : {false, true}) {
        // Clearing and quantizing both change the model in place, so each pass needs a fresh one.
        auto model = tinyControlModel();
        // The reference is computed before quantization, while the parameters still have the names
        // and shapes the plain twin expects. It stays valid afterwards because the predicate below
        // picks control-network layers alone.
        auto plain = plainTwin(*model)->forward(in.latents, in.timestep, in.prompt);
        if (quantized) {
            auto swapped = kit::nn::quantize(
                *model,
                [](const std::string& path, const kit::nn::Module& layer) -> std::optional<kit::nn::QuantizationSpec> {
                    auto* linear = dynamic_cast<const kit::nn::Linear*>(&layer);
                    // Returning nullopt leaves a layer as it is. Quantization works on groups of
                    // 32 along the input width, so the width must divide evenly: 64 % 32 = 0
                    // qualifies, while 24 would not.
                    if (!isControlNetworkPath(path) || !linear || linear->inputDims() % 32 != 0) return std::nullopt;
                    return kit::nn::QuantizationSpec{.groupSize = 32, .bits = 8, .mode = "affine"};
                });
            // If no layer were swapped, this pass would merely repeat the full-precision one.
            ASSERT_FALSE(swapped.empty());
        }
        // Shows first that control visibly changes the output at scale 1. Otherwise the closeness
        // check after clearing would pass even if nothing had been cleared.
        ASSERT_GT(maxAbsDifference(model->forward(in.latents, in.timestep, in.prompt, in.control, 1.0f), plain), 1e-3f);

        auto pipeline = makePipeline();
        pipeline.stateForTesting().transformer = model;
        pipeline.clearControlnetWeights();
        EXPECT_LT(maxAbsDifference(model->forward(in.latents, in.timestep, in.prompt, in.control, 1.0f), plain), 1e-5f)
            << (quantized ? "quantized" : "full precision");
        if (quantized) {
            // A quantized layer stores packed integers with scales and biases, so zero is checked
            // on the reconstructed weight and not on the packed one.
            auto q = std::dynamic_pointer_cast<kit::nn::QuantizedLinear>(model->controlLayers[0]->attention->toQ);
            ASSERT_TRUE(q);
            EXPECT_EQ(mx::max(mx::abs(q->dequantizedWeight())).item<float>(), 0.0f);
        }
    }
}

namespace {

/// An adapter on the query of main layer 0: rank 4, random pairs.
std::filesystem::path writeAdapter(const std::filesystem::path& file) {
    mx::random::seed(21);
    // The product of up (64 x 4) and down (4 x 64) is 64 x 64, the size of the weight it adjusts.
    // The file holds no alpha tensor; the log line expected later shows alpha=4.0, equal to the
    // rank.
    quorvane::testing::writeSafeTensors(file,
                                        {{"layers.0.attention.to_q.lora_down.weight", mx::random::normal({4, 64})},
                                         {"layers.0.attention.to_q.lora_up.weight", mx::random::normal({64, 4})}});
    return file;
}

/// The pipeline's own lines, without the adapter applicator's.
std::vector<std::string> pipelineLines(const kit::log::LogCapture& capture) {
    std::vector<std::string> out;
    // Leaving out the first letter of "ynamic" drops lines with either "Dynamic" or "dynamic".
    for (const auto& m : capture.messages("quorvane.zimage", kit::log::Level::info))
        if (m.find("LoRA") != std::string::npos && m.find("ynamic") == std::string::npos) out.push_back(m);
    return out;
}

}  // namespace

// Walks one pipeline through a chain of adapter changes. The blocks depend on each other: each
// starts with the adapter the previous one left, and the outputs named base and adapted are reused
// as references further down.
TEST(ZImageControlPipelineTest, StyleAdapterSwitching) {
    quorvane::testing::TempDir dir;
    const auto adapter = LoRAConfiguration::local(writeAdapter(dir / "style.safetensors"), 1.0f);
    auto pipeline = makePipeline();
    EXPECT_FALSE(pipeline.hasLoRALoaded());
    EXPECT_FALSE(pipeline.loadedLoRAConfig());
    try {
        pipeline.applyLoRAIfNeeded(adapter);
        FAIL() << "no transformer";
    } catch (const ControlPipelineError& e) {
        EXPECT_EQ(e.kind(), ControlPipelineError::Kind::transformerNotLoaded);
    }

    pipeline.stateForTesting().transformer = tinyControlModel();
    auto in = inputs();
    // Looks up the transformer in the pipeline state on every call and passes no control input, so
    // differences between runs come from the adapter on the main layers.
    auto run = [&] { return pipeline.stateForTesting().transformer->forward(in.latents, in.timestep, in.prompt); };
    const auto base = run();
    {
        kit::log::LogCapture capture;
        pipeline.applyLoRAIfNeeded(std::nullopt);  // nothing applied, nothing asked
        EXPECT_TRUE(capture.messages("quorvane.zimage").empty());
    }
    {
        kit::log::LogCapture capture;
        pipeline.applyLoRAIfNeeded(adapter);
        EXPECT_EQ(pipelineLines(capture), (std::vector<std::string>{"Loading LoRA from style.safetensors...",
                                                                    "Loaded LoRA: rank=4, alpha=4.0, layers=1",
                                                                    "LoRA applied successfully with scale=1.0"}));
        EXPECT_TRUE(pipeline.hasLoRALoaded());
        EXPECT_EQ(pipeline.loadedLoRAConfig(), adapter);
    }
    const auto adapted = run();
    EXPECT_GT(maxAbsDifference(adapted, base), 1e-3f);
    {
        kit::log::LogCapture capture;
        pipeline.applyLoRAIfNeeded(adapter);
        // Reads the unfiltered log, so the skipped request must also cause no output from the
        // adapter applicator.
        EXPECT_EQ(capture.messages("quorvane.zimage"),
                  std::vector<std::string>{"LoRA already loaded with same configuration, skipping"});
    }
    {
        kit::log::LogCapture capture;  // same source, new scale: reloaded, not rescaled
        pipeline.applyLoRAIfNeeded(LoRAConfiguration::local(dir / "style.safetensors", 0.5f));
        auto lines = pipelineLines(capture);
        ASSERT_FALSE(lines.empty());
        // The old adapter is removed before the new one goes on; otherwise the two would add up to
        // a scale of 1.5 in place of 0.5.
        EXPECT_EQ(lines.front(), "Clearing previous LoRA...");
        EXPECT_EQ(lines.back(), "LoRA applied successfully with scale=0.5");
        EXPECT_EQ(pipeline.loadedLoRAConfig()->scale, 0.5f);
        EXPECT_GT(maxAbsDifference(run(), adapted), 1e-4f);
    }
    {
        kit::log::LogCapture capture;
        // With an adapter present, an empty request means removal, whereas the same call earlier
        // did nothing.
        pipeline.applyLoRAIfNeeded(std::nullopt);
        EXPECT_EQ(pipelineLines(capture), std::vector<std::string>{"Clearing previous LoRA..."});
        EXPECT_FALSE(pipeline.hasLoRALoaded());
        EXPECT_FALSE(pipeline.loadedLoRAConfig());
        // The tolerance is far below the 1e-3 effect of the adapter, so a remnant of it would
        // show.
        EXPECT_LT(maxAbsDifference(run(), base), 1e-6f);
    }

    // A failed load leaves no adapter behind.
    pipeline.applyLoRAIfNeeded(adapter);
    // An adapter is active when this load fails. Afterwards neither the old nor the new one is in
    // place, so a caller that catches the error continues with base weights.
    EXPECT_THROW(pipeline.applyLoRAIfNeeded(LoRAConfiguration::local(dir / "missing.safetensors")), LoRAError);
    EXPECT_FALSE(pipeline.hasLoRALoaded());
    EXPECT_LT(maxAbsDifference(run(), base), 1e-6f);

    pipeline.applyLoRAIfNeeded(adapter);
    {
        kit::log::LogCapture capture;
        pipeline.unloadLoRA();
        EXPECT_EQ(pipelineLines(capture), std::vector<std::string>{"LoRA unloaded"});
        EXPECT_FALSE(pipeline.hasLoRALoaded());
        pipeline.unloadLoRA();  // nothing left: silent
        // The capture covers both calls, so a count still at 1 means the second unload added no
        // line.
        EXPECT_EQ(pipelineLines(capture).size(), 1u);
    }
    pipeline.applyLoRAIfNeeded(adapter);
    // The adapter record goes away with the transformer, unlike the model and weights ids, because
    // its changes lived in that transformer's layers.
    pipeline.unloadTransformer();
    EXPECT_FALSE(pipeline.hasLoRALoaded());
    EXPECT_FALSE(pipeline.loadedLoRAConfig());
}
