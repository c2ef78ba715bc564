#pragma once
// Rotary rotation of queries and keys.

#include <utility>

#include <mlx/mlx.h>

namespace zimage::ZImageAttentionUtils {

namespace mx = mlx::core;

/// Rotates each interleaved pair of head features (2j, 2j + 1) of query and key
/// [B, L, H, D] by the angle of freqsCis [L, D/2, 2] (cos, sin): the complex
/// product (a + ib)(cos θ + i sin θ). Returns the rotated (query, key).
std::pair<mx::array, mx::array> applyComplexRoPEBLHD(const mx::array& query, const mx::array& key,
                                                     const mx::array& freqsCis);

}  // namespace zimage::ZImageAttentionUtils
