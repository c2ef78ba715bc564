#pragma once
// The elementwise tails around a network's products, each one pass over its
// input on every core on the CPU (kit/nn/cpu_kernel.h), with MLX's composed form
// (namespace `composed`) everywhere else: on a GPU device, and for dtypes the
// kernels do not handle. Both round where the composed form rounds, so they agree
// to float32 accuracy. Arguments broadcast against x as MLX's operations do.

#include <optional>

#include <mlx/mlx.h>

namespace kit::nn {

namespace mx = mlx::core;

/// x / sqrt(mean(x²) + eps) · weight over the last axis (statistics in float32).
mx::array rmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps);

/// The adaptive modulation x · (1 + scale) (+ shift).
mx::array modulate(const mx::array& x, const mx::array& scale, const std::optional<mx::array>& shift = std::nullopt);

/// residual + gate · x.
mx::array gatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& x);

/// SiLU(a) · b, the gated activation of a feed-forward.
mx::array siluGate(const mx::array& a, const mx::array& b);

/// Rotates each interleaved pair (2j, 2j + 1) of x [B, L, heads, D] by the angle
/// of freqs [L, D/2, 2] (cos, sin): the complex product (a + ib)(cos θ + i sin θ).
mx::array rotaryInterleaved(const mx::array& x, const mx::array& freqs);

/// Group normalisation of x [B, ..., C] (group g holds the contiguous channels
/// g·C/G … (g+1)·C/G − 1; statistics in float32 over every position and the
/// group's channels), then · weight + bias, then SiLU when `thenSilu`. Result in x's dtype.
mx::array groupNorm(const mx::array& x, int groups, const std::optional<mx::array>& weight,
                    const std::optional<mx::array>& bias, float eps, bool thenSilu = false);

/// MLX's composed forms of the operations above (the reference the kernels are checked against).
namespace composed {
mx::array rmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps);
mx::array modulate(const mx::array& x, const mx::array& scale, const std::optional<mx::array>& shift);
mx::array gatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& x);
mx::array siluGate(const mx::array& a, const mx::array& b);
mx::array rotaryInterleaved(const mx::array& x, const mx::array& freqs);
mx::array groupNorm(const mx::array& x, int groups, const std::optional<mx::array>& weight,
                    const std::optional<mx::array>& bias, float eps, bool thenSilu);
}  // namespace composed

}  // namespace kit::nn
