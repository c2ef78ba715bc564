#pragma once
// Checkpoint tensors that reach the transformers outside the parameter update:
// the caption embedder, the patch embedders, the final layer and the pad tokens.

#include <map>
#include <string>

#include <mlx/mlx.h>

#include "kit/nn/linear.h"

namespace zimage::TransformerWeights {

namespace mx = mlx::core;

using Weights = std::map<std::string, mx::array>;

/// Replaces `target` by the checkpoint tensor `name` (its data, shape and dtype,
/// unchecked) when the checkpoint has it; does nothing otherwise.
void take(const Weights& weights, const std::string& name, mx::array& target);

/// base + ".weight" into the layer's weight and, when the layer has a bias, base + ".bias".
void takeLinear(const Weights& weights, const std::string& base, kit::nn::Linear& linear);

/// A pad token as stored: its first row while it has two or more axes, as one axis [dim].
mx::array padTokenVector(const mx::array& token);

}  // namespace zimage::TransformerWeights
