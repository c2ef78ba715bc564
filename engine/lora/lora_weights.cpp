/*
 * Holds an adapter's pairs and derives its strength: with rank 8, alpha 4 gives a scale of 0.5.
 */
#include "engine/lora/lora_weights.h"

namespace zimage {

LoRAWeights::LoRAWeights(std::map<std::string, LoRAPair> weights, int rank, std::optional<float> alpha)
    : weights(std::move(weights)),
      rank(rank),
      alpha(alpha.value_or(float(rank))) {}

float LoRAWeights::effectiveScale() const { return rank >= 1 ? alpha / float(rank) : 1.0f; }

}  // namespace zimage
