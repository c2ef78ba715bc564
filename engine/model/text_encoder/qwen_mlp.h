#pragma once

#include <memory>

#include "kit/nn/linear.h"

namespace zimage {

namespace mx = mlx::core;

/// Gated feed-forward: down_proj(silu(gate_proj(x)) · up_proj(x)), no biases.
class QwenMLP : public kit::nn::Module {
public:
    QwenMLP(int dimensions, int hiddenDimensions);

    std::string typeName() const override { return "QwenMLP"; }
    /// x [..., dimensions] → [..., dimensions].
    mx::array operator()(const mx::array& x) const;

    std::shared_ptr<kit::nn::Linear> gate_proj;
    std::shared_ptr<kit::nn::Linear> down_proj;
    std::shared_ptr<kit::nn::Linear> up_proj;
};

}  // namespace zimage
