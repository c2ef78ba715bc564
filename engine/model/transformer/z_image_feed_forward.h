#pragma once
// The gated feed-forward of the transformer blocks.

#include <memory>

#include "kit/nn/linear.h"

namespace zimage {

namespace mx = mlx::core;

/// w2( SiLU(w1(x)) · w3(x) ); children "w1", "w2", "w3", linear without bias.
class ZImageFeedForward : public kit::nn::Module {
public:
    ZImageFeedForward(int dim, int hiddenDim);
    std::string typeName() const override { return "ZImageFeedForward"; }

    /// The hidden width the blocks use: the integer part of dim ÷ 3 × 8 in 32-bit float.
    static int hiddenDimFor(int dim);

    /// x [..., dim] → [..., dim].
    mx::array operator()(const mx::array& x) const;

    int dim;
    int hiddenDim;
    std::shared_ptr<kit::nn::Linear> w1;  // dim → hiddenDim
    std::shared_ptr<kit::nn::Linear> w2;  // hiddenDim → dim
    std::shared_ptr<kit::nn::Linear> w3;  // dim → hiddenDim
};

}  // namespace zimage
