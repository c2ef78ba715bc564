#pragma once
// A tiny model snapshot in the real file layout whose networks are the ones the
// golden outputs were computed for: loading it must reproduce those outputs.

#include <filesystem>
#include <map>
#include <string>

#include <mlx/mlx.h>

#include "engine/model/text_encoder/qwen_text_encoder_configuration.h"
#include "engine/model/vae/vae_config.h"
#include "engine/support/z_image_model_configs.h"

namespace quorvane::testing {

struct GoldenSnapshot {
    /// The transformer checkpoint as written (float32), by checkpoint name.
    std::map<std::string, mlx::core::array> transformer;
    /// The text-encoder checkpoint as written (float32).
    std::map<std::string, mlx::core::array> textEncoder;
    /// The VAE checkpoint as written (float32, convolutions [out, in, kh, kw]).
    std::map<std::string, mlx::core::array> vae;
};

/// Writes into `snapshot`: the configurations (the golden networks' sizes under
/// the real keys), the transformer's golden weights and pad tokens and the
/// golden text encoder, each in three shards with their index file, the golden VAE as
/// "vae/diffusion_pytorch_model.safetensors" and the tokenizer files.
GoldenSnapshot writeGoldenSnapshot(const std::filesystem::path& snapshot);

/// The networks' configurations from the snapshot's.
zimage::VAEConfig vaeConfig(const zimage::ZImageVAEConfig& config);
zimage::QwenTextEncoderConfiguration textEncoderConfiguration(const zimage::ZImageTextEncoderConfig& config);

}  // namespace quorvane::testing
