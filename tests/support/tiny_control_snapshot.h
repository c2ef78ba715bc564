#pragma once
// A tiny model for the control pipeline: the complete tiny model with as many
// transformer layers as the control places need and a four-level VAE, plus a
// matching tiny control network and a style adapter file.

#include <filesystem>

#include "tests/support/tiny_model.h"

namespace quorvane::testing {

struct TinyControlFiles {
    /// One safetensors file with every control-network tensor.
    std::filesystem::path controlnet;
    /// A rank-2 style adapter on two attention layers.
    std::filesystem::path lora;
};

/// 29 main and 2 refiner layers (the control places reach layer 28 and refiner
/// block 1) and a VAE with a latent divisor of 8.
TinyConfigs tinyControlConfigs();

/// Writes the model into `snapshot` and the control network and adapter into `extras`.
TinyControlFiles writeTinyControlModel(const std::filesystem::path& snapshot, const std::filesystem::path& extras);

}  // namespace quorvane::testing
