#pragma once
// Stateless activations and resampling.

#include <mlx/mlx.h>

namespace kit::nn {

namespace mx = mlx::core;

/// x · sigmoid(x).
mx::array silu(const mx::array& x);
/// GELU with the tanh approximation.
mx::array geluApproximate(const mx::array& x);
/// Nearest-neighbour upsampling of x [B, H, W, C] by an integer factor → [B, H·f, W·f, C].
mx::array upsampleNearest(const mx::array& x, int factor = 2);

}  // namespace kit::nn
