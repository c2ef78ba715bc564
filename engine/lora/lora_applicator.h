#pragma once
// Puts a style adapter on a transformer and takes it off again.
//
// Dynamic application wraps each adapted linear layer (plain or quantized) in
// a LoRALinear / LoRAQuantizedLinear that adds scale · (x · downᵀ) · upᵀ to its
// output; the base weights are never changed, and clearing leaves wrappers
// that give exactly the base output. The offline operations instead fold the
// adapter into weight tensors. None of the operations fails: problems are
// skipped and, where a logger is given, logged.

#include <map>
#include <string>

#include <mlx/mlx.h>

#include "engine/lora/lora_weights.h"
#include "kit/log/logger.h"
#include "kit/nn/module.h"

namespace zimage {

class ZImageTransformer2DModel;

namespace LoRAApplicator {

using WeightMap = std::map<std::string, mlx::core::array>;

/// Wraps every linear layer of `model` whose path (with ".weight") or bare path
/// is a key of the adapter, at scale × effective scale. Layers already wrapped
/// receive the new pair; wrapped layers the adapter does not name keep theirs.
/// An adapter that fits no layer at all throws LoRAError::incompatibleWeights.
void applyDynamically(kit::nn::Module& model, const LoRAWeights& loraWeights, float scale,
                      const kit::log::Logger* logger = nullptr);
/// Drops the delta of every wrapper in `model` (the wrappers stay).
void clearDynamicLoRA(kit::nn::Module& model, const kit::log::Logger* logger = nullptr);
/// Whether some wrapper of `model` holds a delta with a scale above 0.
bool hasDynamicLoRA(const kit::nn::Module& model);

/// A copy of `baseWeights` with weight + delta × s for every adapted key.
WeightMap mergeWeights(const WeightMap& baseWeights, const LoRAWeights& loraWeights, float scale,
                       const kit::log::Logger* logger = nullptr);
/// Rewrites the transformer's weights with the adapter folded in (quantized
/// layers are dequantized, changed and quantized again).
void applyToTransformer(ZImageTransformer2DModel& transformer, const LoRAWeights& loraWeights, float scale,
                        const kit::log::Logger* logger = nullptr);
/// A copy of `mergedWeights` with weight − delta × s: undoes mergeWeights.
WeightMap removeFromWeights(const WeightMap& mergedWeights, const LoRAWeights& loraWeights, float scale,
                            const kit::log::Logger* logger = nullptr);

}  // namespace LoRAApplicator

}  // namespace zimage
