/*
 * Assigns checkpoint tensors to the control transformer in two separate passes, one for the base
 * weights and one for the control network. With a manifest, each pass lets the quantizer prepare
 * the layers before tensors are assigned. Full-precision control blocks go through a fixed table
 * that pairs checkpoint names with pointers to parameters, and a block is written only after its
 * whole table has been checked. Quantized control blocks take the generic module mapping with a
 * name translation instead. The functions keep no state between calls; their results are in the
 * transformer and the log.
 */
#include "engine/pipeline/z_image_control_weights_mapping.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "engine/model/transformer/transformer_checkpoint_names.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/quantization/z_image_quantizer.h"
#include "engine/weights/z_image_weights_mapping.h"

namespace zimage::ZImageControlWeightsMapping {

namespace mx = mlx::core;

namespace {

// Copying an mx::array copies a handle to shared data, so returning it by value does not duplicate
// the tensor.
std::optional<mx::array> find(const Weights& weights, const std::string& name) {
    auto it = weights.find(name);
    return it == weights.end() ? std::nullopt : std::optional<mx::array>(it->second);
}

/// One row of the block table: the checkpoint names tried in order, and the parameter they fill.
struct BlockEntry {
    std::vector<std::string> names;
    // Points into a layer of the block, so a row is valid only until that layer or its bias is
    // replaced. The table is therefore built anew for each call.
    mx::array* parameter;
};

// Rows are made only for layers the block has: a null layer or an absent bias adds none, and a
// checkpoint tensor for it is then ignored. The attention and feed-forward parts are dereferenced
// directly, so the block must own both.
std::vector<BlockEntry> blockTable(const std::string& p, ZImageControlTransformerBlock& block) {
    std::vector<BlockEntry> rows;
    auto linear = [&](const std::string& path, const std::shared_ptr<kit::nn::Linear>& layer, bool withBias) {
        if (!layer) return;
        rows.push_back({{p + "." + path + ".weight"}, &layer->weight});
        // The pointer goes to the array inside the optional, which is why an empty bias must be
        // skipped. Where withBias is false, a bias in the checkpoint is not looked up even if the
        // layer has one.
        if (withBias && layer->bias) rows.push_back({{p + "." + path + ".bias"}, &*layer->bias});
    };
    auto norm = [&](const std::string& path, const std::shared_ptr<kit::nn::RMSNorm>& layer) {
        if (layer) rows.push_back({{p + "." + path + ".weight"}, &layer->weight});
    };
    auto& attention = *block.attention;
    linear("before_proj", block.beforeProj, true);
    linear("after_proj", block.afterProj, true);
    linear("attention.to_q", attention.toQ, false);
    linear("attention.to_k", attention.toK, false);
    linear("attention.to_v", attention.toV, false);
    if (!attention.toOut.empty()) linear("attention.to_out.0", attention.toOut.front(), true);
    norm("attention.norm_q", attention.normQ);
    norm("attention.norm_k", attention.normK);
    if (!block.adaLNModulation.empty()) {
        auto& modulation = *block.adaLNModulation.front();
        // Checkpoints may number this layer 0 or 1. For the prefix "control_layers.3",
        // "control_layers.3.adaLN_modulation.0.weight" is tried first and the name with 1 only if
        // that is absent.
        rows.push_back({{p + ".adaLN_modulation.0.weight", p + ".adaLN_modulation.1.weight"}, &modulation.weight});
        if (modulation.bias)
            rows.push_back({{p + ".adaLN_modulation.0.bias", p + ".adaLN_modulation.1.bias"}, &*modulation.bias});
    }
    norm("attention_norm1", block.attentionNorm1);
    norm("ffn_norm1", block.ffnNorm1);
    norm("attention_norm2", block.attentionNorm2);
    norm("ffn_norm2", block.ffnNorm2);
    linear("feed_forward.w1", block.feedForward->w1, false);
    linear("feed_forward.w2", block.feedForward->w2, false);
    linear("feed_forward.w3", block.feedForward->w3, false);
    return rows;
}

}  // namespace

void applyControlTransformerBlockWeights(const Weights& weights, const std::string& prefix,
                                         ZImageControlTransformerBlock& block, const kit::log::Logger& logger) {
    // Assignments are collected first and made after the loop, so the early return on a bad shape
    // cannot leave a block half written.
    std::vector<std::pair<mx::array*, mx::array>> replacements;
    for (const auto& row : blockTable(prefix, block)) {
        for (const auto& name : row.names) {
            auto tensor = find(weights, name);
            // A missing name is not an error: the next spelling is tried, and if none is present
            // the parameter keeps its value without a log line.
            if (!tensor) continue;
            if (tensor->shape() != row.parameter->shape()) {
                logger.error(fmt::format("Failed to apply weights to {}: {} has shape [{}], the parameter [{}]", prefix,
                                         name, fmt::join(tensor->shape(), ", "),
                                         fmt::join(row.parameter->shape(), ", ")));
                return;
            }
            replacements.emplace_back(row.parameter, *tensor);
            // The first name present settles the row. If its shape is wrong the block is refused,
            // without trying the second name.
            break;
        }
    }
    for (auto& [parameter, tensor] : replacements) *parameter = tensor;
}

void applyControlTransformer(const Weights& weights, ZImageControlTransformer2DModel& transformer,
                             const std::optional<ZImageQuantizationManifest>& manifest,
                             const kit::log::Logger& logger) {
    // This must come before applyToModule, which has to find the quantized layers already in
    // place. The identity function means that layer names are looked up in the checkpoint as they
    // stand.
    if (manifest)
        ZImageQuantizer::applyQuantization(transformer, *manifest, ZImageWeightsMapping::tensorNames(weights),
                                           [](const std::string& name) { return name; });
    // The control network finds nothing in the base checkpoint and keeps its values.
    ZImageWeightsMapping::applyToModule(transformer, ZImageWeightsMapping::transformerMapping(weights), "transformer",
                                        logger);
    // Without a manifest both numbers are passed as 0.
    const int groupSize = manifest ? static_cast<int>(manifest->groupSize) : 0;
    const int bits = manifest ? static_cast<int>(manifest->bits) : 0;
    transformer.loadStemWeights(weights, groupSize, bits);
    logger.info("Applied base transformer weights to control transformer");
}

void applyControlnetWeights(const Weights& weights, ZImageControlTransformer2DModel& transformer,
                            const std::optional<ZImageQuantizationManifest>& manifest, const kit::log::Logger& logger) {
    if (manifest) {
        // The layers must be swapped before applyBlocks below assigns the packed tensors to them.
        ZImageQuantizer::applyControlnetQuantization(transformer, *manifest,
                                                     ZImageWeightsMapping::tensorNames(weights));
        logger.info(fmt::format("Applied quantization to controlnet ({}-bit, group_size={})", manifest->bits,
                                manifest->groupSize));
    }
    transformer.loadControlXEmbedderWeights(weights);  // never quantized

    // Two prefixes are needed because the two paths name a block differently. Block 3 of the
    // control layers is "controlLayers.3" for the module mapping, whose names go through
    // controlnetTensorName, and "control_layers.3" for the fixed table.
    auto applyBlocks = [&](auto& blocks, const std::string& modulePrefix, const std::string& checkpointPrefix) {
        // Blocks are handled one by one, so a full-precision block refused for a wrong shape does
        // not keep the later ones from being filled.
        for (size_t i = 0; i < blocks.size(); ++i) {
            const auto index = std::to_string(i);
            if (manifest)
                ZImageWeightsMapping::applyToModule(*blocks[i], weights, modulePrefix + "." + index, logger,
                                                    ZImageQuantizer::controlnetTensorName);
            else
                applyControlTransformerBlockWeights(weights, checkpointPrefix + "." + index, *blocks[i], logger);
        }
    };
    applyBlocks(transformer.controlNoiseRefiner, "controlNoiseRefiner",
                TransformerCheckpointNames::controlNoiseRefiner);
    applyBlocks(transformer.controlLayers, "controlLayers", TransformerCheckpointNames::controlLayers);
    logger.info("Applied controlnet weights");
}

}  // namespace zimage::ZImageControlWeightsMapping
