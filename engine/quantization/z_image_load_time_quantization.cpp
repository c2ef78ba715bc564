// Load-time quantization: swapping the layers a checkpoint holds quantized.

#include <stdexcept>
#include <typeinfo>

#include "engine/model/transformer/transformer_checkpoint_names.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/quantization/z_image_quantization_error.h"
#include "engine/quantization/z_image_quantization_mode.h"
#include "engine/quantization/z_image_quantizer.h"
#include "kit/base/text.h"
#include "kit/nn/quantize.h"

namespace zimage::ZImageQuantizer {

namespace {

namespace names = TransformerCheckpointNames;

/// The settings of the layer whose checkpoint base name is `name`, or nothing
/// when the checkpoint does not hold it quantized.
std::optional<kit::nn::QuantizationSpec> layerSettings(const std::string& name, const std::set<std::string>& keys,
                                                       const ZImageQuantizationManifest& manifest) {
    // The presence of a ".scales" tensor decides, not the manifest: a layer listed in the manifest
    // but without scales among the keys yields nothing here, and a layer with scales but no
    // manifest entry still gets settings.
    if (!keys.count(name + ".scales")) return std::nullopt;
    const ZImageQuantizationManifest::QuantizedLayerInfo* entry = nullptr;
    for (const auto& layer : manifest.layers)
        if (layer.name == name) {
            entry = &layer;
            break;
        }
    // Each setting falls back on its own. With manifest defaults of group size 64 and 8 bits, an
    // entry that gives only 4 bits yields group size 64 and 4 bits; a layer without an entry takes
    // all three defaults.
    auto groupSize = entry && entry->groupSize ? *entry->groupSize : manifest.groupSize;
    auto bits = entry && entry->bits ? *entry->bits : manifest.bits;
    const auto& mode = entry && entry->mode ? *entry->mode : manifest.mode;
    return kit::nn::QuantizationSpec{int(groupSize), int(bits), mlxMode(quantizationMode(mode))};
}

/// The quantize walk over one module whose layers' checkpoint names are
/// transform(prefix + "." + path).
void quantizeBlock(kit::nn::Module& block, const std::string& prefix, const std::set<std::string>& keys,
                   const ZImageQuantizationManifest& manifest, const TensorNameTransform& transform) {
    // Declared outside the try so the handler can still name the layer at which the walk stopped.
    std::string layer;  // the checkpoint name of the layer being swapped
    try {
        kit::nn::quantize(block, [&](const std::string& path, const kit::nn::Module&) {
            // A top-level walk passes an empty prefix, and joining it blindly would give ".path",
            // which matches no checkpoint key.
            auto full = prefix.empty() ? path : prefix + "." + path;
            // The transform sees the whole name, prefix included, because its result is looked up
            // both in the key set and among the manifest's layer names.
            layer = transform ? transform(full) : full;
            return layerSettings(layer, keys, manifest);
        });
    } catch (const std::invalid_argument& e) {
        // The manifest's bits, group size or mode, which no quantized layer can have.
        throw ZImageQuantizationError::quantizationFailed(layer + ": " + e.what());
    }
}

// Works on any indexable list of block pointers. A null slot is skipped but keeps its index: if
// slot 1 is null, slot 2 is still looked up under "<list>.2", so names stay in step with the
// checkpoint.
template <class Blocks>
void quantizeBlocks(Blocks& blocks, const std::string& list, const std::set<std::string>& keys,
                    const ZImageQuantizationManifest& manifest, const TensorNameTransform& transform) {
    for (size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i]) quantizeBlock(*blocks[i], list + "." + std::to_string(i), keys, manifest, transform);
}

/// The blocks of either transformer; the embedders and the final layer stay in full precision.
template <class Model>
void quantizeTransformerBlocks(Model& model, const std::set<std::string>& keys,
                               const ZImageQuantizationManifest& manifest, const TensorNameTransform& transform) {
    quantizeBlocks(model.layers, names::layers, keys, manifest, transform);
    quantizeBlocks(model.noiseRefiner, names::noiseRefiner, keys, manifest, transform);
    quantizeBlocks(model.contextRefiner, names::contextRefiner, keys, manifest, transform);
}

}  // namespace

// The module's dynamic type picks the walk. Both transformers go through their three shared block
// lists only; any other module is walked whole, its own paths serving as names before the
// transform. The control blocks of a control transformer are not touched here but in
// applyControlnetQuantization, which takes a manifest and key set of its own.
void applyQuantization(kit::nn::Module& module, const ZImageQuantizationManifest& manifest,
                       const std::set<std::string>& availableKeys, const TensorNameTransform& tensorNameTransform) {
    // The comparison is for the exact type, which is what makes the static_casts below valid. A
    // class derived from either transformer would not match and would take the whole-module walk,
    // embedders included.
    const auto& type = typeid(module);
    if (type == typeid(ZImageTransformer2DModel)) {
        quantizeTransformerBlocks(static_cast<ZImageTransformer2DModel&>(module), availableKeys, manifest,
                                  tensorNameTransform);
    } else if (type == typeid(ZImageControlTransformer2DModel)) {
        quantizeTransformerBlocks(static_cast<ZImageControlTransformer2DModel&>(module), availableKeys, manifest,
                                  tensorNameTransform);
    } else {
        quantizeBlock(module, "", availableKeys, manifest, tensorNameTransform);
    }
}

// Covers the two control lists with the control network's own manifest and keys. The base model's
// lists are left to applyQuantization.
void applyControlnetQuantization(ZImageControlTransformer2DModel& model, const ZImageQuantizationManifest& manifest,
                                 const std::set<std::string>& availableKeys) {
    quantizeBlocks(model.controlNoiseRefiner, names::controlNoiseRefiner, availableKeys, manifest,
                   controlnetTensorName);
    quantizeBlocks(model.controlLayers, names::controlLayers, availableKeys, manifest, controlnetTensorName);
}

// Applies the renames one after another, each to the result of the one before and wherever the
// text occurs, so "0.feedForward.x" becomes "0.feed_forward.x" and "attention.toQ" becomes
// "attention.to_q". Text that matches no entry passes through unchanged.
std::string controlnetTensorName(const std::string& path) {
    static const std::pair<const char*, const char*> renames[] = {
        {"controlNoiseRefiner", names::controlNoiseRefiner},
        {"controlLayers", names::controlLayers},
        {"controlAllXEmbedder", names::controlXEmbedders},
        {"feedForward", "feed_forward"},
        {"toQ", "to_q"},
        {"toK", "to_k"},
        {"toV", "to_v"},
        {"toOut", "to_out"},
        {"beforeProj", "before_proj"},
        {"afterProj", "after_proj"},
    };
    auto name = path;
    for (const auto& [from, to] : renames) name = kit::replaceAll(name, from, to);
    return name;
}

// Only a leading "encoder." (8 characters) is swapped: "encoder.layers.0" becomes
// "model.layers.0", while a path that holds the word further in is returned as it is.
std::string textEncoderTensorName(const std::string& path) {
    return path.starts_with("encoder.") ? "model." + path.substr(8) : path;
}

}  // namespace zimage::ZImageQuantizer
