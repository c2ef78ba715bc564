#pragma once
// A small control transformer with seeded, non-trivial parameters (biases and
// norm weights included), for the control pipeline's tests.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/support/z_image_model_configs.h"

namespace quorvane::testing {

/// dim 64, 4 layers, 2 refiner layers, capFeatDim 24, 4 latent channels.
zimage::ZImageTransformerConfig tinyControlBaseConfig();
/// The base configuration with control blocks at layers 0 and 2, both refiner
/// places and a 5-channel control context.
std::shared_ptr<zimage::ZImageControlTransformer2DModel> tinyControlTransformer(uint64_t seed);
/// Whether a parameter or module path lies in the control network.
bool isControlNetworkPath(const std::string& path);

}  // namespace quorvane::testing
