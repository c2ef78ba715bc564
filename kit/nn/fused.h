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

// The stages between a transformer block's products, each one pass over memory
// that computes in float32 and rounds once, to the dtype it is asked for:
// workingType() for what feeds the next product, the residual's own dtype for the
// residual stream.

/// The dtype the stages between products hand over: bfloat16 where products take
/// bfloat16 operands (bfloat16Products()), float32 on the float32 path; on a GPU
/// device `dtype` itself.
mx::Dtype workingType(mx::Dtype dtype);

/// RMS norm then modulation: rmsNorm(x, weight) · (1 + scale) (+ shift), in `outType`.
mx::array normModulate(const mx::array& x, const std::optional<mx::array>& weight, float eps, const mx::array& scale,
                       const std::optional<mx::array>& shift, mx::Dtype outType);

/// The attention's query or key stage: each head of x [B, L, heads, D] RMS-normed
/// (over D, with `weight` [D] when given) and rotated by freqs [L, D/2, 2] as
/// rotaryInterleaved does; returned as [B, heads, L, D] (contiguous) in `outType`.
mx::array normRotary(const mx::array& x, const std::optional<mx::array>& weight, float eps, const mx::array& freqs,
                     mx::Dtype outType);

/// SiLU(a) · b in `outType` (computed in float32, rounded once).
mx::array siluGate(const mx::array& a, const mx::array& b, mx::Dtype outType);

/// residual + gate · rmsNorm(y, weight), in the residual's dtype.
mx::array normGatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& y,
                            const std::optional<mx::array>& weight, float eps);

/// MLX's composed forms of the operations above (the reference the kernels are checked against).
namespace composed {
mx::array rmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps);
mx::array modulate(const mx::array& x, const mx::array& scale, const std::optional<mx::array>& shift);
mx::array gatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& x);
mx::array siluGate(const mx::array& a, const mx::array& b);
mx::array rotaryInterleaved(const mx::array& x, const mx::array& freqs);
mx::array groupNorm(const mx::array& x, int groups, const std::optional<mx::array>& weight,
                    const std::optional<mx::array>& bias, float eps, bool thenSilu);
mx::array normModulate(const mx::array& x, const std::optional<mx::array>& weight, float eps, const mx::array& scale,
                       const std::optional<mx::array>& shift, mx::Dtype outType);
mx::array normRotary(const mx::array& x, const std::optional<mx::array>& weight, float eps, const mx::array& freqs,
                     mx::Dtype outType);
mx::array siluGate(const mx::array& a, const mx::array& b, mx::Dtype outType);
mx::array normGatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& y,
                            const std::optional<mx::array>& weight, float eps);
}  // namespace composed

}  // namespace kit::nn
