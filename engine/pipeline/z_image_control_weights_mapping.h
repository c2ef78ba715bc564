#pragma once
// Puts checkpoint tensors into the control transformer: the model snapshot's
// base transformer weights, and the control network's weights. With a
// quantization manifest the layers stored quantized are swapped for quantized
// layers first. Neither entry point throws: problems are logged.

#include <map>
#include <optional>
#include <string>

#include <mlx/mlx.h>

#include "engine/quantization/z_image_quantization_manifest.h"
#include "kit/log/logger.h"

namespace zimage {
class ZImageControlTransformer2DModel;
class ZImageControlTransformerBlock;
}  // namespace zimage

namespace zimage::ZImageControlWeightsMapping {

using Weights = std::map<std::string, mlx::core::array>;

/// The base part (everything but the control network) from the base
/// transformer checkpoint, its embedders, final layer and pad tokens.
void applyControlTransformer(const Weights& weights, ZImageControlTransformer2DModel& transformer,
                             const std::optional<ZImageQuantizationManifest>& manifest, const kit::log::Logger& logger);

/// The control network: the control patch embedder, then every control
/// noise-refiner block and control layer block under its checkpoint prefix.
void applyControlnetWeights(const Weights& weights, ZImageControlTransformer2DModel& transformer,
                            const std::optional<ZImageQuantizationManifest>& manifest, const kit::log::Logger& logger);

/// The fixed name table of one full-precision control block under `prefix`
/// ("control_layers.3"): each name present replaces its parameter. A tensor
/// whose shape differs from its parameter's is refused, with the block left
/// unchanged and "Failed to apply weights to <prefix>: …" logged at error level.
void applyControlTransformerBlockWeights(const Weights& weights, const std::string& prefix,
                                         ZImageControlTransformerBlock& block, const kit::log::Logger& logger);

}  // namespace zimage::ZImageControlWeightsMapping
