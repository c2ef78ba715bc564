#pragma once
// Scaled dot-product attention under the compute policy of compute.h.

#include <optional>
#include <string>

#include <mlx/mlx.h>

namespace kit::nn {

namespace mx = mlx::core;

/// softmax(q·kᵀ·scale + mask)·v for q [B, heads, Lq, D], k and v [B, kvHeads, Lk, D]
/// (kvHeads dividing heads). `maskMode` is "" (none), "causal" or "array" (then
/// `mask` is additive, broadcastable to [B, heads, Lq, Lk]). Returns [B, heads, Lq, D]
/// in q's dtype.
mx::array scaledDotProductAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                                    const std::string& maskMode = "",
                                    const std::optional<mx::array>& mask = std::nullopt);

}  // namespace kit::nn
