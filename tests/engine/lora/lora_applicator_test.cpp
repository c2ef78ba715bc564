// Style adapters on a tiny transformer: dynamic application against merged
// weights (float and 8-bit layers), clearing, swapping adapters, and the
// offline merge rules.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/lora/lora_applicator.h"
#include "engine/lora/lora_error.h"
#include "engine/lora/lora_linear.h"
#include "engine/lora/lora_quantized_linear.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "kit/nn/quantize.h"
#include "kit/nn/quantized_linear.h"
#include "tests/support/array_values.h"
#include "tests/support/tiny_snapshot.h"

namespace mx = mlx::core;
using namespace zimage;
using kit::log::Level;
using quorvane::testing::maxAbsDifference;
using quorvane::testing::values;

namespace {

using Weights = std::map<std::string, mx::array>;

/// Seeded weights a tiny transformer gives sensible outputs with.
Weights tinyWeights() {
    // This model is built just to list parameter paths and shapes; its own initial values are
    // thrown away.
    ZImageTransformer2DModel shape(ZImageTransformerConfig::decode(quorvane::testing::TinyConfigs().transformer));
    Weights out;
    auto key = mx::random::key(7);
    // The key is split on every step, so parameters get independent noise while the whole set
    // stays the same from run to run. The draws depend on the map's order, so adding or renaming a
    // parameter changes the values of those after it.
    for (auto& [path, current] : shape.parameterMap()) {
        auto parts = mx::random::split(key);
        key = parts.first;
        auto noise = mx::random::normal(current.shape(), mx::float32, 0.0f, 1.0f, parts.second);
        // Matrices get a standard deviation of 1/sqrt(columns), for example 1/8 for 64 inputs,
        // which keeps a layer's output about as large as its input. Other shapes sit near 1 when
        // the path contains "norm" and near 0 otherwise.
        if (current.ndim() == 2)
            noise = mx::multiply(noise, mx::array(1.0f / std::sqrt(float(current.shape(1)))));
        else if (path.find("norm") != std::string::npos)
            noise = mx::add(mx::array(1.0f), mx::multiply(mx::array(0.1f), noise));
        else
            noise = mx::multiply(mx::array(0.1f), noise);
        out.emplace(path, noise);
    }
    // MLX arrays are lazy, so the noise is computed here once, before several models and merges
    // read the same arrays.
    for (auto& [path, value] : out) mx::eval(value);
    return out;
}

std::shared_ptr<ZImageTransformer2DModel> tinyModel(const Weights& weights) {
    auto model = std::make_shared<ZImageTransformer2DModel>(
        ZImageTransformerConfig::decode(quorvane::testing::TinyConfigs().transformer));
    // Both checks are requested so that a set of weights with a wrong shape or a missing parameter
    // fails here, not as an odd number in a later comparison.
    model->update(weights, kit::nn::UpdateCheck::shapes | kit::nn::UpdateCheck::allParametersSet);
    return model;
}

/// 8-bit affine quantization of every block linear layer whose input width fits the group.
void quantizeBlocks(ZImageTransformer2DModel& model) {
    kit::nn::quantize(
        model, [](const std::string& path, const kit::nn::Module& layer) -> std::optional<kit::nn::QuantizationSpec> {
            auto* linear = dynamic_cast<const kit::nn::Linear*>(&layer);
            bool inBlock = path.rfind("layers.", 0) == 0 || path.find("refiner.") != std::string::npos;
            // Groups of 64 have to divide the input width evenly: 64 passes, 32 does not.
            // Returning nullopt leaves that layer in float, so a quantized model is in fact a mix
            // of both kinds.
            if (!linear || !inBlock || linear->inputDims() % 64 != 0) return std::nullopt;
            return kit::nn::QuantizationSpec{64, 8, "affine"};
        });
}

// The keys and the timestep are fixed, so every call feeds identical inputs and two results differ
// only through the model's weights. This is what lets the tests demand a difference of exactly
// zero.
mx::array forward(ZImageTransformer2DModel& model) {
    auto latents = mx::random::normal({1, 16, 4, 4}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
    auto prompt = mx::random::normal({1, 8, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    auto out = model.forward(latents, mx::array({0.6f}), prompt);
    mx::eval(out);
    return out;
}

/// A seeded pair for a layer [out, in] at the given rank, in the file's layout.
LoRAPair pairFor(const kit::nn::Linear& layer, int rank, uint64_t seed) {
    // The pair is built as down [rank, in], then up [out, rank], so up · down has the layer's own
    // [out, in] shape. Two split keys keep the two matrices independent.
    auto k = mx::random::split(mx::random::key(seed));
    return {mx::random::normal({rank, layer.inputDims()}, mx::float32, 0.0f, 0.3f, k.first),
            mx::random::normal({layer.outputDims(), rank}, mx::float32, 0.0f, 0.3f, k.second)};
}

/// Rank 4, alpha 2 (effective scale 0.5) on attention and feed-forward layers of
/// every block family, one of them keyed without ".weight", plus two keys that
/// adapt nothing: a norm and a path with no module.
LoRAWeights tinyAdapter(const ZImageTransformer2DModel& model) {
    std::map<std::string, LoRAPair> pairs;
    uint64_t seed = 10;
    for (std::string path : {"layers.0.attention.to_q", "layers.1.feed_forward.w1",
                             "noise_refiner.0.attention.to_out.0", "context_refiner.0.feed_forward.w3"}) {
        // Every path in the list must name a Linear, since its widths size the pair. One test
        // calls this after quantizeBlocks, so quantized layers must also cast to Linear and report
        // their unpacked widths.
        auto layer = std::dynamic_pointer_cast<kit::nn::Linear>(model.moduleAt(path));
        auto key = path == "layers.1.feed_forward.w1" ? path : path + ".weight";
        pairs.emplace(key, pairFor(*layer, 4, seed++));
    }
    // With these two the adapter holds six pairs while the expected logs count four layers, so a
    // pair that is wrongly applied or wrongly counted shows up there.
    pairs.emplace("layers.0.attention.norm_q.weight", LoRAPair{mx::ones({4, 32}), mx::ones({32, 4})});
    pairs.emplace("layers.7.attention.to_q.weight", LoRAPair{mx::ones({4, 64}), mx::ones({64, 4})});
    return LoRAWeights(std::move(pairs), 4, 2.0f);
}

// The name must match the Logger built in each test. Warnings and other levels are left out, so
// back() is the latest info line even when a pair was skipped in between.
std::vector<std::string> infoLines(const kit::log::LogCapture& capture) {
    return capture.messages("test.lora", Level::info);
}

TEST(LoRAApplicator, DynamicAdapterMatchesMergedWeightsAndClearsBitForBit) {
    auto weights = tinyWeights();
    auto model = tinyModel(weights);
    auto lora = tinyAdapter(*model);
    // Taken before any adapter is applied; it is the reference for both the adapter's effect and
    // the exact restore after clearing.
    auto base = forward(*model);
    kit::log::Logger logger("test.lora");

    kit::log::LogCapture capture;
    EXPECT_FALSE(LoRAApplicator::hasDynamicLoRA(*model));
    LoRAApplicator::applyDynamically(*model, lora, 0.8f, &logger);
    EXPECT_TRUE(LoRAApplicator::hasDynamicLoRA(*model));
    // The effective scale is scale · alpha / rank, here 0.8 · 2 / 4 = 0.4. The same number must
    // reach the wrapper's loraScale below.
    EXPECT_EQ(infoLines(capture), (std::vector<std::string>{"Applying dynamic LoRA with scale=0.8, effective_scale=0.4",
                                                            "Dynamic LoRA applied to 4 layers"}));
    // Applying puts a LoRALinear in the module tree at the layer's path, so the layer has to be
    // looked up after the call. Layers without a pair, such as to_k, stay plain.
    auto toQ = std::dynamic_pointer_cast<LoRALinear>(model->moduleAt("layers.0.attention.to_q"));
    ASSERT_TRUE(toQ);
    EXPECT_FLOAT_EQ(toQ->loraScale, 0.4f);
    EXPECT_TRUE(toQ->weight.id() == weights.at("layers.0.attention.to_q.weight").id());  // shared, not copied
    EXPECT_FALSE(std::dynamic_pointer_cast<LoRALinear>(model->moduleAt("layers.0.attention.to_k")));
    auto adapted = forward(*model);

    auto merged = tinyModel(LoRAApplicator::mergeWeights(weights, lora, 0.8f));
    // Without this lower bound the closeness checks that follow would also pass for an adapter
    // that was ignored everywhere.
    EXPECT_GT(maxAbsDifference(adapted, base), 1e-2f);  // the adapter does something
    // The wrapper adds a scaled up · (down · x) to the base output, while merging changes the
    // matrix first. The two agree mathematically but round differently, hence a small tolerance
    // instead of zero.
    EXPECT_LT(maxAbsDifference(adapted, forward(*merged)), 1e-4f);
    // applyToTransformer changes the weights of the model it is given, so it gets a fresh one and
    // leaves the wrapped model free for the checks that follow.
    auto rewritten = tinyModel(weights);
    LoRAApplicator::applyToTransformer(*rewritten, lora, 0.8f, &logger);
    EXPECT_EQ(infoLines(capture).back(), "LoRA applied to transformer: 4 layers modified");
    EXPECT_LT(maxAbsDifference(adapted, forward(*rewritten)), 1e-4f);
    // The base weights never changed.
    for (auto& [path, value] : model->parameterMap())
        if (path.find("lora") == std::string::npos) {
            // Paths containing "lora" are skipped because the wrappers' own matrices have no entry
            // in the original weights, and at() would throw for them.
            EXPECT_EQ(maxAbsDifference(value, weights.at(path)), 0.0f) << path;
        }

    LoRAApplicator::clearDynamicLoRA(*model, &logger);
    EXPECT_FALSE(LoRAApplicator::hasDynamicLoRA(*model));
    EXPECT_EQ(infoLines(capture).back(), "Cleared dynamic LoRA from 4 layers");
    // Zero tolerance demands that clearing drops the delta. Subtracting it from the weights would
    // leave rounding errors behind.
    EXPECT_EQ(maxAbsDifference(forward(*model), base), 0.0f);

    // At scale 0 the wrappers carry no delta.
    LoRAApplicator::applyDynamically(*model, lora, 0.0f);
    // hasDynamicLoRA must therefore report an active delta, not merely that applyDynamically was
    // called.
    EXPECT_FALSE(LoRAApplicator::hasDynamicLoRA(*model));
    EXPECT_EQ(maxAbsDifference(forward(*model), base), 0.0f);
}

TEST(LoRAApplicator, DynamicAdapterOnEightBitLayersKeepsThemQuantized) {
    auto weights = tinyWeights();
    auto model = tinyModel(weights);
    quantizeBlocks(*model);
    auto lora = tinyAdapter(*model);
    // The reference comes from the already quantized model, so the differences below measure the
    // adapter and not the loss from quantizing.
    auto base = forward(*model);
    kit::log::Logger logger("test.lora");

    kit::log::LogCapture capture;
    LoRAApplicator::applyDynamically(*model, lora, 1.0f, &logger);
    EXPECT_EQ(infoLines(capture).back(), "Dynamic LoRA applied to 4 layers (4 quantized)");
    auto toQ = std::dynamic_pointer_cast<LoRAQuantizedLinear>(model->moduleAt("layers.0.attention.to_q"));
    ASSERT_TRUE(toQ);
    // Quantized weights are stored packed, four 8-bit values to one uint32. A float type here
    // would mean the layer had been expanded in order to adapt it.
    EXPECT_EQ(toQ->weight.dtype(), mx::uint32);
    auto adapted = forward(*model);

    // Against the same adapter merged into the dequantized weights: float tolerance.
    Weights dequantized = weights;
    // Quantized layers contribute their rounded weights and the rest keep the original floats, so
    // the merged model starts from the same numbers as the wrapped one. Merging into the original
    // floats would add quantization error to the comparison.
    for (auto& [path, module] : model->modules())
        if (auto q = std::dynamic_pointer_cast<kit::nn::QuantizedLinear>(module))
            dequantized.insert_or_assign(path + ".weight", q->dequantizedWeight());
    auto merged = tinyModel(LoRAApplicator::mergeWeights(dequantized, lora, 1.0f));
    EXPECT_LT(maxAbsDifference(adapted, forward(*merged)), 1e-4f);

    // Against the adapter folded into the 8-bit weights: quantization error.
    auto rewritten = tinyModel(weights);
    quantizeBlocks(*rewritten);
    // Folding quantizes the sum of weight and delta again, so this result carries a rounding error
    // that the wrapper, which keeps its delta in float, does not have.
    LoRAApplicator::applyToTransformer(*rewritten, lora, 1.0f, &logger);
    EXPECT_EQ(infoLines(capture).back(), "LoRA applied to transformer: 4 layers modified (4 quantized)");
    auto folded = forward(*rewritten);
    float effect = maxAbsDifference(adapted, base);
    EXPECT_GT(effect, 1e-2f);
    // The bound follows the size of the effect: if the adapter moves the output by 0.5, folding
    // may differ by at most 0.05. A fixed bound could be looser than the effect itself.
    EXPECT_LT(maxAbsDifference(adapted, folded), 0.1f * effect);

    LoRAApplicator::clearDynamicLoRA(*model);
    EXPECT_EQ(maxAbsDifference(forward(*model), base), 0.0f);
}

TEST(LoRAApplicator, SwappingAdaptersWithoutClearingKeepsTheOldDeltaElsewhere) {
    auto model = tinyModel(tinyWeights());
    // These references serve to size the pairs before the first apply, which puts wrappers in the
    // layers' places. Later checks go through wrapper(), which looks the path up afresh.
    auto& toQ = dynamic_cast<kit::nn::Linear&>(*model->moduleAt("layers.0.attention.to_q"));
    auto& toK = dynamic_cast<kit::nn::Linear&>(*model->moduleAt("layers.0.attention.to_k"));
    LoRAWeights a({{"layers.0.attention.to_q.weight", pairFor(toQ, 2, 1)},
                   {"layers.0.attention.to_k.weight", pairFor(toK, 2, 2)}},
                  2);
    LoRAWeights b({{"layers.0.attention.to_q.weight", pairFor(toQ, 2, 3)}}, 2);
    auto wrapper = [&](const char* path) { return std::dynamic_pointer_cast<LoRALinear>(model->moduleAt(path)); };

    LoRAApplicator::applyDynamically(*model, a, 1.0f);
    // Adapter b has no pair for to_k, and applying visits just the layers an adapter names, so a
    // caller who wants a clean swap must clear first.
    LoRAApplicator::applyDynamically(*model, b, 0.5f);
    EXPECT_TRUE(wrapper("layers.0.attention.to_k")->hasLoRA());  // A's delta stays
    EXPECT_EQ(maxAbsDifference(*wrapper("layers.0.attention.to_q")->loraDown, b.weights.begin()->second.down), 0.0f);
    // No alpha was given, so rank 2 adds no factor and the effective scale equals the requested
    // 0.5. The new scale replaces the old 1.0 and is not added to it.
    EXPECT_FLOAT_EQ(wrapper("layers.0.attention.to_q")->loraScale, 0.5f);

    LoRAApplicator::clearDynamicLoRA(*model);
    LoRAApplicator::applyDynamically(*model, b, 0.5f);
    // Calling through this pointer also relies on clearing leaving the emptied wrapper in the
    // tree; a plain Linear put back there would make the cast null.
    EXPECT_FALSE(wrapper("layers.0.attention.to_k")->hasLoRA());
    EXPECT_TRUE(wrapper("layers.0.attention.to_q")->hasLoRA());
}

TEST(LoRAApplicator, AdaptsTheControlNetworkToo) {
    // The sizes have to agree: 32 over 2 heads is 16 per head, which is the sum of axesDims, 4 + 6
    // + 6. The model is never run here, so no weights are loaded.
    ZImageControlTransformer2DModel model(ZImageControlTransformerConfig{.inChannels = 4,
                                                                         .dim = 32,
                                                                         .nLayers = 4,
                                                                         .nRefinerLayers = 2,
                                                                         .nHeads = 2,
                                                                         .nKVHeads = 2,
                                                                         .capFeatDim = 24,
                                                                         .axesDims = {4, 6, 6},
                                                                         .axesLens = {64, 16, 16},
                                                                         .controlLayersPlaces = {0, 2},
                                                                         .controlInDim = 5});
    kit::log::Logger logger("test.lora");
    kit::log::LogCapture capture;
    LoRAApplicator::clearDynamicLoRA(model, &logger);  // never adapted: nothing to clear
    EXPECT_EQ(infoLines(capture).back(), "Cleared dynamic LoRA from 0 layers");

    auto pair = [&](const char* path) { return pairFor(dynamic_cast<kit::nn::Linear&>(*model.moduleAt(path)), 2, 5); };
    // One pair targets the control branch and the other the main stack, so a count of 2 shows that
    // both are reached.
    LoRAWeights lora({{"control_layers.1.after_proj.weight", pair("control_layers.1.after_proj")},
                      {"layers.3.attention.to_v.weight", pair("layers.3.attention.to_v")}},
                     2);
    LoRAApplicator::applyDynamically(model, lora, 1.0f, &logger);
    EXPECT_EQ(infoLines(capture).back(), "Dynamic LoRA applied to 2 layers");
    EXPECT_TRUE(std::dynamic_pointer_cast<LoRALinear>(model.moduleAt("control_layers.1.after_proj")));
    LoRAApplicator::clearDynamicLoRA(model, &logger);
    EXPECT_EQ(infoLines(capture).back(), "Cleared dynamic LoRA from 2 layers");
    EXPECT_FALSE(LoRAApplicator::hasDynamicLoRA(model));
}

TEST(LoRAApplicator, AnAdapterThatFitsNoLayerIsRefusedAndTheModelIsUnchanged) {
    auto model = tinyModel(tinyWeights());
    auto base = forward(*model);
    kit::log::Logger logger("test.lora");
    // A null logged means that the case checks the exception alone. The two messages also cover
    // the wording for a single layer and for several.
    const struct {
        const char* name;
        LoRAWeights weights;
        const char* logged;
        std::string message;
    } cases[] = {
        // A pair that cannot multiply with its layer is skipped; it was the only one.
        {"wrong shape",
         LoRAWeights({{"layers.0.attention.to_q.weight", LoRAPair{mx::ones({4, 63}), mx::ones({64, 4})}}}, 4),
         "LoRA weight shapes incompatible for 'layers.0.attention.to_q'",
         "Incompatible LoRA weights: its one layer does not fit this model; it may be made for another model"},
        // An adapter made for another model names none of this one's layers.
        {"another model's names",
         LoRAWeights({{"down_blocks.0.attentions.0.proj_in.weight", LoRAPair{mx::ones({4, 64}), mx::ones({64, 4})}},
                      {"mid_block.attentions.0.proj_out.weight", LoRAPair{mx::ones({4, 64}), mx::ones({64, 4})}}},
                     4),
         nullptr, "Incompatible LoRA weights: none of its 2 layers fits this model; it may be made for another model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps a warning from the first from satisfying the second.
        kit::log::LogCapture capture;
        try {
            LoRAApplicator::applyDynamically(*model, c.weights, 1.0f, &logger);
            ADD_FAILURE() << "applied";
        } catch (const LoRAError& e) {
            EXPECT_EQ(e.kind(), LoRAError::Kind::incompatibleWeights);
            EXPECT_EQ(e.description(), c.message);
        }
        if (c.logged) EXPECT_TRUE(capture.contains(c.logged));
        // The refusal must leave no active delta behind. Both cases share one model, so leftovers
        // of the first would also spoil the second.
        EXPECT_FALSE(LoRAApplicator::hasDynamicLoRA(*model));
        EXPECT_EQ(maxAbsDifference(forward(*model), base), 0.0f);
    }
}

TEST(LoRAApplicator, WrappersKeepTheBaseOutputType) {
    auto layer = std::make_shared<LoRALinear>(mx::astype(mx::ones({3, 5}), mx::bfloat16), std::nullopt);
    // The adapter matrices are float32 while weight and input are bfloat16. Type promotion would
    // make the sum float32, so the wrapper has to convert its result back.
    layer->setLoRA(mx::ones({2, 5}), mx::ones({3, 2}), 0.25f);
    auto y = (*layer)(mx::astype(mx::ones({1, 5}), mx::bfloat16));
    EXPECT_EQ(y.dtype(), mx::bfloat16);
    EXPECT_EQ(values(y), (std::vector<float>{7.5f, 7.5f, 7.5f}));  // 5 + 0.25 · 2 · 5
}

TEST(LoRAApplicator, MergeRulesFitTheDeltaOrSkipThePair) {
    // Rising values make all entries differ, so a transposed or swapped product gives visibly
    // wrong numbers, which matrices of ones would hide.
    auto arange = [](int rows, int cols, float step) {
        return mx::multiply(mx::reshape(mx::arange(rows * cols, mx::float32), {rows, cols}), mx::array(step));
    };
    // Zero bases make each merged weight equal to its scaled delta, so it can be compared with the
    // product directly.
    Weights base = {{"wide.weight", mx::zeros({3, 5})},
                    {"tall.weight", mx::zeros({5, 3})},
                    {"square.weight", mx::zeros({4, 4})},
                    {"odd.weight", mx::zeros({3, 5})},
                    {"stored.weight", mx::zeros({3, 5}, mx::bfloat16)}};
    auto down = arange(2, 5, 0.1f), up = arange(3, 2, 0.2f);
    auto expected = mx::matmul(up, down);                                           // [3, 5]
    // The direct product is used whenever the inner sizes agree. For "square", [2, 4] · [4, 2]
    // gives [2, 2] and the pair is dropped, although the transposed rule would have given [4, 4].
    // For "odd", the inner sizes are 2 and 3 directly, and 3 and 5 transposed, so neither rule
    // works.
    LoRAWeights lora({{"wide", {down, up}},                                         // up · down
                      {"tall.weight", {down, up}},                                  // fitted by transposing
                      {"stored.weight", {mx::transpose(down), mx::transpose(up)}},  // upᵀ · downᵀ
                      {"square.weight", {mx::ones({4, 2}), mx::ones({2, 4})}},      // [2, 2] fits neither way
                      {"odd.weight", {mx::ones({3, 5}), mx::ones({3, 2})}},         // no product rule applies
                      {"absent.weight", {down, up}}},
                     2, 1.0f);  // effective scale 0.5
    kit::log::Logger logger("test.lora");
    kit::log::LogCapture capture;
    auto merged = LoRAApplicator::mergeWeights(base, lora, 1.0f, &logger);

    auto half = mx::multiply(expected, mx::array(0.5f));
    EXPECT_LT(maxAbsDifference(merged.at("wide.weight"), half), 1e-6f);
    EXPECT_LT(maxAbsDifference(merged.at("tall.weight"), mx::transpose(half)), 1e-6f);
    EXPECT_EQ(merged.at("stored.weight").dtype(), mx::bfloat16);
    // The looser bound allows for bfloat16, which has 8 significant bits. The largest entry is
    // about 0.61, where neighbouring values are 1/256 apart, so rounding costs about 0.002.
    EXPECT_LT(maxAbsDifference(merged.at("stored.weight"), half), 2e-2f);
    EXPECT_EQ(maxAbsDifference(merged.at("square.weight"), base.at("square.weight")), 0.0f);
    // A pair without a base weight must not add a new key to the result.
    EXPECT_FALSE(merged.count("absent.weight"));

    // The warnings follow the sorted order of the keys, "odd" before "square", and not the order
    // in which the pairs are written above.
    EXPECT_EQ(capture.messages("test.lora", Level::warning),
              (std::vector<std::string>{"LoRA weight shapes incompatible for 'odd.weight': up=[3, 2], down=[3, 5]",
                                        "LoRA delta shape [2, 2] doesn't match base [4, 4] for 'square.weight'"}));
    // Applied are wide, tall and stored; skipped are square, odd and absent. The absent key is
    // reported too, but at neither warning nor info level, so it is looked for separately.
    EXPECT_EQ(infoLines(capture),
              (std::vector<std::string>{"Merging LoRA weights with scale=1.0, alpha=1.0, rank=2, effective_scale=0.5",
                                        "LoRA merge complete: applied=3, skipped=3"}));
    EXPECT_TRUE(capture.contains("LoRA key 'absent.weight' not found in base weights, skipping"));

    // Removal recomputes the same delta and subtracts it, so it needs the adapter and scale used
    // for merging. The result is held to a tolerance because float subtraction need not restore a
    // weight exactly.
    auto restored = LoRAApplicator::removeFromWeights(merged, lora, 1.0f, &logger);
    EXPECT_LT(maxAbsDifference(restored.at("wide.weight"), base.at("wide.weight")), 1e-6f);
    EXPECT_LT(maxAbsDifference(restored.at("tall.weight"), base.at("tall.weight")), 1e-6f);
    EXPECT_EQ(infoLines(capture).size(), 2u);  // removing logs nothing
}

}  // namespace
