#pragma once
// Rotary position tables over several position axes (frame, height, width).

#include <cstdint>
#include <optional>
#include <vector>

#include <mlx/mlx.h>

namespace zimage {

namespace mx = mlx::core;

/// Per-axis tables of (cos θ, sin θ) pairs, θ = position · theta^(−2j/d), built on
/// first use and kept. Not a module: it has no parameters.
class ZImageRopeEmbedder {
public:
    /// Throws TransformerError when `axesDims` and `axesLens` differ in length or
    /// hold a non-positive size.
    ZImageRopeEmbedder(float theta, std::vector<int64_t> axesDims, std::vector<int64_t> axesLens);

    /// ids [N, axes] (integer; column i is the position on axis i, below
    /// axesLens[i]) → [N, Σ axesDims[i]/2, 2] float32.
    mx::array operator()(const mx::array& ids);

    float theta;
    std::vector<int64_t> axesDims;
    std::vector<int64_t> axesLens;

private:
    void precomputeFreqsIfNeeded();

    /// One table per axis, [axesLens[i], axesDims[i]/2, 2].
    std::optional<std::vector<mx::array>> freqsCis_;
};

}  // namespace zimage
