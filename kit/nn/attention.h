#pragma once
// Scaled dot-product attention under the compute policy of compute.h.
//
// On the CPU the attention is composed of float32 GEMMs and a softmax, run over
// chunks of query rows so that a chunk's score matrix [B, heads, rows, Lk] stays
// within kAttentionScoreBytes: with its softmax and mask temporaries, well under
// 2 GiB at once even for a 1024×1024 image (4,096 image tokens) with a ~1,500-token
// caption, 30 heads and a batch of two. On a GPU device MLX's fused kernel runs.

#include <cstddef>
#include <optional>
#include <string>

#include <mlx/mlx.h>

namespace kit::nn {

namespace mx = mlx::core;

/// Bytes one chunk's float32 score matrix may take on the CPU.
inline constexpr std::size_t kAttentionScoreBytes = std::size_t(512) << 20;

/// softmax(q·kᵀ·scale + mask)·v for q [B, heads, Lq, D], k and v [B, kvHeads, Lk, D]
/// (kvHeads dividing heads). `maskMode` is "" (none), "causal" (query i sees keys
/// j ≤ i + Lk − Lq) or "array" (then `mask` is additive, or boolean with true =
/// attend, broadcastable to [B, heads, Lq, Lk]). Returns [B, heads, Lq, D] in q's dtype.
mx::array scaledDotProductAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                                    const std::string& maskMode = "",
                                    const std::optional<mx::array>& mask = std::nullopt);

/// The CPU form of scaledDotProductAttention: float32 GEMMs over chunks of query
/// rows whose score matrix takes at most `maxScoreBytes` (at least one row each).
mx::array composedAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                            const std::string& maskMode, const std::optional<mx::array>& mask,
                            std::size_t maxScoreBytes = kAttentionScoreBytes);

}  // namespace kit::nn
