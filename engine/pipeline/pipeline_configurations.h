#pragma once
// The networks' own configurations, filled field by field from a snapshot's
// configuration files, as both pipelines build their networks.

#include <cstdint>

#include "engine/model/text_encoder/llm_generation/prompt_enhance_config.h"
#include "engine/model/text_encoder/qwen_text_encoder_configuration.h"
#include "engine/model/vae/vae_config.h"
#include "engine/support/z_image_model_configs.h"

namespace zimage::PipelineConfigurations {

/// The text encoder's configuration, with `promptDropIndex` leading tokens dropped by `encode`.
QwenTextEncoderConfiguration textEncoder(const ZImageTextEncoderConfig& config, int promptDropIndex = 0);

/// The sampling settings of prompt enhancement with a budget of `maxTokens` new tokens.
PromptEnhanceConfig promptEnhancement(int64_t maxTokens);

/// The VAE's configuration.
VAEConfig vae(const ZImageVAEConfig& config);

}  // namespace zimage::PipelineConfigurations
