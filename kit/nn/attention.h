#pragma once
// Scaled dot-product attention under the compute policy of compute.h.
//
// On the CPU a fused kernel runs one tile of query rows at a time on every core:
// the tile's scores, an exact softmax in float32, the weighted values. Its two
// products take float32 operands (the BLAS) or, in automatic precision where
// oneDNN has a native kernel (AMX, AVX512-BF16), bfloat16 operands on the matrix
// engine with float32 results; the softmax and its sums stay float32 either way.
// The composed form (float32 GEMMs and a softmax over chunks of query rows whose
// score matrix [B, heads, rows, Lk] stays within kAttentionScoreBytes) serves
// dtypes the kernel does not take. On a GPU device MLX's fused kernel runs.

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

/// The implementation oneDNN runs for the score product of a bfloat16 tile of
/// `rows` query rows against `keyLength` keys of `headDim` (e.g.
/// "brg:avx512_core_amx_bf16"); empty when it has none.
std::string bfloat16AttentionImplementation(int rows, int keyLength, int headDim);

/// The composed CPU form of scaledDotProductAttention: float32 GEMMs over chunks of query
/// rows whose score matrix takes at most `maxScoreBytes` (at least one row each).
mx::array composedAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                            const std::string& maskMode, const std::optional<mx::array>& mask,
                            std::size_t maxScoreBytes = kAttentionScoreBytes);

}  // namespace kit::nn
