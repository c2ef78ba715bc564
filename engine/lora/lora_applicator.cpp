/*
 * Matches adapter pairs to layers by path and applies them in one of two ways. The dynamic way
 * leaves base weights alone and hands each pair to a wrapper layer, which can be cleared later.
 * The folding way multiplies a pair out to a full-rank delta, fits it to the weight's shape and
 * adds it, either to a copied weight map or to the transformer itself. Both multiply the caller's
 * scale by the adapter's effective scale. Pairs that do not fit are skipped, but dynamic
 * application throws when no layer at all takes the adapter.
 */
#include "engine/lora/lora_applicator.h"

#include <fmt/format.h>

#include "engine/lora/lora_error.h"
#include "engine/lora/lora_linear.h"
#include "engine/lora/lora_quantized_linear.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "kit/base/text.h"
#include "kit/nn/compute.h"
#include "kit/nn/quantized_linear.h"
#include "kit/nn/shape_text.h"

namespace zimage::LoRAApplicator {

namespace mx = mlx::core;
using kit::log::Logger;

namespace {

std::string shapeText(const mx::array& a) { return kit::nn::shapeText(a.shape()); }

void log(const Logger* logger, kit::log::Level level, const std::string& message) {
    if (logger) logger->write(level, message);
}

// Adapter keys may come with or without the suffix: "a.b" and "a.b.weight" both give "a.b.weight".
std::string weightKey(const std::string& key) { return key.ends_with(".weight") ? key : key + ".weight"; }

/// The adapter pair of a module path: "<path>.weight", else the bare path.
const LoRAPair* pairFor(const LoRAWeights& lora, const std::string& path) {
    // When the adapter holds both spellings of a path, the suffixed one wins. The returned pointer
    // leads into lora.weights, so it is valid only as long as that map keeps the entry.
    auto it = lora.weights.find(weightKey(path));
    if (it == lora.weights.end()) it = lora.weights.find(path);
    return it == lora.weights.end() ? nullptr : &it->second;
}

/// The full-rank delta of a pair, whichever way round its matrices are stored.
std::optional<mx::array> pairDelta(const LoRAPair& pair) {
    const auto& [down, up] = pair;
    // The shared rank dimension decides the layout, and the first matching test wins. As stored
    // for a layer of 32 inputs and 64 outputs at rank 8, up [64, 8] times down [8, 32] gives [64,
    // 32].
    if (down.ndim() != 2 || up.ndim() != 2) return std::nullopt;
    if (up.shape(1) == down.shape(0)) return kit::nn::matmul(up, down);
    // Both matrices stored transposed: up [8, 64] and down [32, 8] turn into [64, 8] times [8,
    // 32], again [64, 32].
    if (up.shape(0) == down.shape(1)) return kit::nn::matmul(mx::transpose(up), mx::transpose(down));
    // Only down is transposed: up [64, 8] and down [32, 8] share their second dimension, and
    // flipping down gives [64, 32].
    if (up.shape(1) == down.shape(1)) return kit::nn::matmul(up, mx::transpose(down));
    return std::nullopt;
}

/// The delta as it is, or transposed, when that has the weight's shape.
std::optional<mx::array> fitted(const mx::array& delta, const mx::array& weight) {
    // Equal shapes are tested first, so a square delta is used as it is and never transposed.
    if (delta.shape() == weight.shape()) return delta;
    if (delta.ndim() == 2 && weight.ndim() == 2 && delta.shape(0) == weight.shape(1) &&
        delta.shape(1) == weight.shape(0))
        return mx::transpose(delta);
    return std::nullopt;
}

mx::array shifted(const mx::array& weight, const mx::array& delta, float signedScale) {
    // The sum may be computed in a wider dtype than the weight's; the cast back keeps the stored
    // dtype unchanged.
    return mx::astype(mx::add(weight, mx::multiply(delta, mx::array(signedScale))), weight.dtype());
}

/// Whether a pair can run on a layer: down [rank, in], up [out, rank].
bool fitsLayer(const LoRAPair& pair, const kit::nn::Linear& layer) {
    // Stricter than pairDelta(): the run-time products use the matrices as stored, so only one
    // layout passes. For 32 inputs and 64 outputs at rank 8 that is down [8, 32] with up [64, 8];
    // a transposed pair that folding could still use is refused here.
    const auto& [down, up] = pair;
    return down.ndim() == 2 && up.ndim() == 2 && down.shape(1) == layer.inputDims() &&
           up.shape(0) == layer.outputDims() && up.shape(1) == down.shape(0);
}

// Serves both merging and removal, which differ only in the sign of the scale. With weight 1.0,
// delta 0.5 and scale 0.8 a merge gives 1.4, and -0.8 brings it back to 1.0, up to rounding in the
// weight's dtype.
WeightMap shiftWeights(const WeightMap& weights, const LoRAWeights& lora, float signedScale, const Logger* logger) {
    // Changes go into a copy of the map, so the caller's weights stay as they were and entries the
    // adapter does not name are carried over.
    WeightMap result = weights;
    int applied = 0, skipped = 0;
    for (const auto& [adapterKey, pair] : lora.weights) {
        auto key = weightKey(adapterKey);
        auto base = result.find(key);
        if (base == result.end()) {
            log(logger, kit::log::Level::debug, "LoRA key '" + key + "' not found in base weights, skipping");
            ++skipped;
            continue;
        }
        auto delta = pairDelta(pair);
        if (!delta) {
            log(logger, kit::log::Level::warning,
                "LoRA weight shapes incompatible for '" + key + "': up=" + shapeText(pair.up) +
                    ", down=" + shapeText(pair.down));
            ++skipped;
            continue;
        }
        // A usable delta can still belong to a layer of another size, so it is checked against
        // this weight before the sum.
        auto fit = fitted(*delta, base->second);
        if (!fit) {
            log(logger, kit::log::Level::warning,
                "LoRA delta shape " + shapeText(*delta) + " doesn't match base " + shapeText(base->second) + " for '" +
                    key + "'");
            ++skipped;
            continue;
        }
        base->second = shifted(base->second, *fit, signedScale);
        log(logger, kit::log::Level::debug, "Applied LoRA to '" + key + "'");
        ++applied;
    }
    log(logger, kit::log::Level::info, fmt::format("LoRA merge complete: applied={}, skipped={}", applied, skipped));
    return result;
}

}  // namespace

void applyDynamically(kit::nn::Module& model, const LoRAWeights& loraWeights, float scale, const Logger* logger) {
    // Each wrapper receives this product, not the caller's scale alone. At 0 or below, layers are
    // still wrapped and counted, but hasLoRA() reports no active delta.
    float s = scale * loraWeights.effectiveScale();
    log(logger, kit::log::Level::info,
        "Applying dynamic LoRA with scale=" + kit::formatShortest(scale) +
            ", effective_scale=" + kit::formatShortest(s));

    int applied = 0, quantized = 0;
    // Wrappers are gathered here and put in place after the walk, so the module tree does not
    // change while it is being traversed.
    kit::nn::Module::NamedModules replacements;
    for (const auto& [path, module] : model.modules()) {
        const LoRAPair* pair = pairFor(loraWeights, path);
        if (!pair) continue;
        auto* layer = dynamic_cast<kit::nn::Linear*>(module.get());
        if (!layer) continue;  // a norm or any other module
        // A pair that cannot multiply with the layer would break every forward pass.
        if (!fitsLayer(*pair, *layer)) {
            log(logger, kit::log::Level::warning,
                "LoRA weight shapes incompatible for '" + path + "': up=" + shapeText(pair->up) +
                    ", down=" + shapeText(pair->down));
            continue;
        }
        // Existing wrappers are looked for before plain and quantized layers. A second application
        // therefore replaces the pair inside the wrapper instead of wrapping the wrapper again.
        if (auto* wrapped = dynamic_cast<LoRALinear*>(layer)) {
            wrapped->setLoRA(pair->down, pair->up, s);
        } else if (auto* wrappedQuantized = dynamic_cast<LoRAQuantizedLinear*>(layer)) {
            wrappedQuantized->setLoRA(pair->down, pair->up, s);
            ++quantized;
        } else if (auto* quantizedLayer = dynamic_cast<kit::nn::QuantizedLinear*>(layer)) {
            auto wrapper = LoRAQuantizedLinear::from(*quantizedLayer);
            wrapper->setLoRA(pair->down, pair->up, s);
            replacements.emplace_back(path, wrapper);
            ++quantized;
        } else {
            auto wrapper = LoRALinear::from(*layer);
            wrapper->setLoRA(pair->down, pair->up, s);
            replacements.emplace_back(path, wrapper);
        }
        // Counts new wrappers before they are in place; a refused replacement takes its count back
        // below.
        ++applied;
    }
    // Every slot of the transformers holds a Linear, which both wrappers are;
    // a narrower slot elsewhere refuses its wrapper, and that layer stays plain.
    for (const auto& [path, wrapper] : replacements) {
        try {
            // Replaced one at a time, so that a refusal costs only its own layer. If three layers
            // fit and one slot refuses, applied ends at 2.
            model.replaceModules({{path, wrapper}});
        } catch (const kit::nn::UpdateError& e) {
            log(logger, kit::log::Level::warning, "Cannot wrap '" + path + "' for LoRA: " + kit::describe(e));
            --applied;
            if (dynamic_cast<LoRAQuantizedLinear*>(wrapper.get())) --quantized;
        }
    }

    // An adapter made for another model names no layer of this one: the image would
    // come out as without it, reported as styled.
    if (applied == 0) {
        const auto count = loraWeights.layerCount();
        throw LoRAError::incompatibleWeights(
            (count == 1 ? std::string("its one layer does not fit this model")
                        : fmt::format("none of its {} layers fits this model", count)) +
            "; it may be made for another model");
    }
    if (quantized == 0)
        log(logger, kit::log::Level::info, fmt::format("Dynamic LoRA applied to {} layers", applied));
    else
        log(logger, kit::log::Level::info,
            fmt::format("Dynamic LoRA applied to {} layers ({} quantized)", applied, quantized));
}

void clearDynamicLoRA(kit::nn::Module& model, const Logger* logger) {
    int count = 0;
    // The count covers every wrapper found, including those that held no delta. The wrappers
    // remain in the model, ready for applyDynamically() to fill again.
    for (const auto& [path, module] : model.modules()) {
        if (auto* capable = dynamic_cast<DynamicLoRACapable*>(module.get())) {
            capable->clearLoRA();
            ++count;
        }
    }
    log(logger, kit::log::Level::info, fmt::format("Cleared dynamic LoRA from {} layers", count));
}

bool hasDynamicLoRA(const kit::nn::Module& model) {
    for (const auto& [path, module] : model.modules())
        if (auto* capable = dynamic_cast<const DynamicLoRACapable*>(module.get()); capable && capable->hasLoRA())
            return true;
    return false;
}

WeightMap mergeWeights(const WeightMap& baseWeights, const LoRAWeights& loraWeights, float scale,
                       const Logger* logger) {
    float s = scale * loraWeights.effectiveScale();
    log(logger, kit::log::Level::info,
        "Merging LoRA weights with scale=" + kit::formatShortest(scale) +
            ", alpha=" + kit::formatShortest(loraWeights.alpha) + ", rank=" + std::to_string(loraWeights.rank) +
            ", effective_scale=" + kit::formatShortest(s));
    // The result is a new map; it reaches a model only if the caller loads it there.
    return shiftWeights(baseWeights, loraWeights, s, logger);
}

// Needs the adapter and scale that were used for merging; any other scale leaves part of the delta
// behind or takes out too much.
WeightMap removeFromWeights(const WeightMap& mergedWeights, const LoRAWeights& loraWeights, float scale,
                            const Logger* /*logger*/) {
    // Taking an adapter out is silent.
    return shiftWeights(mergedWeights, loraWeights, -scale * loraWeights.effectiveScale(), nullptr);
}

// Changes the model's own tensors and keeps no copy of the old ones. Each further call adds its
// delta on top of the weights already changed. Unlike applyDynamically(), an adapter that matches
// nothing does not throw; the closing message then reports 0 layers.
void applyToTransformer(ZImageTransformer2DModel& transformer, const LoRAWeights& loraWeights, float scale,
                        const Logger* logger) {
    float s = scale * loraWeights.effectiveScale();
    log(logger, kit::log::Level::info,
        "Applying LoRA to transformer with scale=" + kit::formatShortest(scale) +
            ", effective_scale=" + kit::formatShortest(s));

    // New tensors are collected during the walk and handed to the transformer in one update after
    // it.
    WeightMap updates;
    int modified = 0, quantized = 0;
    for (const auto& [path, module] : transformer.modules()) {
        const LoRAPair* pair = pairFor(loraWeights, path);
        if (!pair) continue;
        auto delta = pairDelta(*pair);
        if (!delta) {
            log(logger, kit::log::Level::debug,
                "LoRA shape mismatch for " + path + ": up=" + shapeText(pair->up) + ", down=" + shapeText(pair->down));
            continue;
        }
        auto* layer = dynamic_cast<kit::nn::Linear*>(module.get());
        if (!layer) continue;
        if (auto* quantizedLayer = dynamic_cast<kit::nn::QuantizedLinear*>(layer)) {
            const auto& spec = quantizedLayer->spec();
            // A delta cannot be added to packed quantized values, so the layer is expanded to a
            // dense weight first, in the dtype of its scales.
            auto dense = quantizedLayer->dequantizedWeight(quantizedLayer->scales.dtype());
            auto fit = fitted(*delta, dense);
            if (!fit) {
                log(logger, kit::log::Level::debug,
                    "LoRA delta shape " + shapeText(*delta) + " doesn't match dequantized " + shapeText(dense) +
                        " for " + path);
                continue;
            }
            // Reusing the layer's own spec keeps its quantization settings. The result holds the
            // weight, the scales and, for some schemes, biases as a third tensor.
            auto requantized = kit::nn::quantizeWeight(shifted(dense, *fit, s), spec);
            // These tensors belong together: a new weight read with the old scales or biases would
            // decode to wrong values.
            updates.insert_or_assign(path + ".weight", requantized[0]);
            updates.insert_or_assign(path + ".scales", requantized[1]);
            if (requantized.size() > 2) updates.insert_or_assign(path + ".biases", requantized[2]);
            ++modified;
            ++quantized;
        } else {
            auto fit = fitted(*delta, layer->weight);
            if (!fit) {
                log(logger, kit::log::Level::debug,
                    "LoRA delta shape " + shapeText(*delta) + " doesn't match weight " + shapeText(layer->weight) +
                        " for " + path);
                continue;
            }
            updates.insert_or_assign(path + ".weight", shifted(layer->weight, *fit, s));
            ++modified;
        }
    }
    // The map names only the tensors that changed, not the full set of the transformer's
    // parameters.
    if (!updates.empty()) transformer.update(updates, kit::nn::UpdateCheck::none);
    auto closing = fmt::format("LoRA applied to transformer: {} layers modified", modified);
    if (quantized > 0) closing += fmt::format(" ({} quantized)", quantized);
    log(logger, kit::log::Level::info, closing);
}

}  // namespace zimage::LoRAApplicator
