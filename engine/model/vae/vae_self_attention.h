#pragma once

#include <memory>
#include <vector>

#include "kit/nn/linear.h"
#include "kit/nn/norms.h"

namespace zimage {

namespace mx = mlx::core;

/// Single-head self-attention over all positions of a feature map, with a residual
/// connection to the block's input. Its group normalisation uses eps 1e-5.
class VAESelfAttention : public kit::nn::Module {
public:
    VAESelfAttention(int channels, int normGroups);
    std::string typeName() const override { return "VAESelfAttention"; }
    /// x [B, H, W, C] (must be 4-D) → [B, H, W, C].
    mx::array operator()(const mx::array& x) const;

    std::shared_ptr<kit::nn::GroupNorm> groupNorm;        // "group_norm"
    std::shared_ptr<kit::nn::Linear> toQ;                 // "to_q"
    std::shared_ptr<kit::nn::Linear> toK;                 // "to_k"
    std::shared_ptr<kit::nn::Linear> toV;                 // "to_v"
    std::vector<std::shared_ptr<kit::nn::Linear>> toOut;  // "to_out", one layer
};

}  // namespace zimage
