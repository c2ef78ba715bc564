// Style adapters on the loaded control transformer: attached as run-time
// deltas, so switching adapters or scales never touches the base weights.

#include "engine/lora/lora_applicator.h"
#include "engine/lora/lora_weight_loader.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "kit/base/text.h"

namespace zimage {

void ZImageControlPipeline::applyLoRAIfNeeded(const std::optional<LoRAConfiguration>& config) {
    if (!transformer) throw PipelineError::transformerNotLoaded();
    // The same file at the same scale; a local file replaced at its path is read again.
    const auto stamp = config ? LoRAWeightLoader::fileStamp(config->source) : std::nullopt;
    if (currentLoRAConfig && config && currentLoRAConfig->source == config->source &&
        currentLoRAConfig->scale == config->scale && currentLoRAStamp == stamp) {
        logger.info("LoRA already loaded with same configuration, skipping");
        return;
    }
    if (currentLoRA) {
        logger.info("Clearing previous LoRA...");
        LoRAApplicator::clearDynamicLoRA(*transformer, &logger);
        currentLoRA.reset();
        currentLoRAConfig.reset();
    }
    if (!config) return;

    logger.info("Loading LoRA from " + config->source.displayName() + "...");
    auto url = LoRAWeightLoader::resolveSource(config->source);
    auto weights = LoRAWeightLoader::load(url);
    logger.info("Loaded LoRA: rank=" + std::to_string(weights.rank) + ", alpha=" + kit::formatShortest(weights.alpha) +
                ", layers=" + std::to_string(weights.layerCount()));
    LoRAApplicator::applyDynamically(*transformer, weights, config->scale, &logger);
    currentLoRA = std::move(weights);
    currentLoRAConfig = config;
    currentLoRAStamp = stamp;
    logger.info("LoRA applied successfully with scale=" + kit::formatShortest(config->scale));
}

void ZImageControlPipeline::unloadLoRA() {
    if (!transformer || !currentLoRA) return;
    LoRAApplicator::clearDynamicLoRA(*transformer, &logger);
    currentLoRA.reset();
    currentLoRAConfig.reset();
    mx::clear_cache();
    logger.info("LoRA unloaded");
}

}  // namespace zimage
