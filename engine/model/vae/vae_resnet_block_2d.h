#pragma once

#include <memory>

#include "kit/nn/conv2d.h"
#include "kit/nn/norms.h"

namespace zimage {

namespace mx = mlx::core;

/// Residual block without time embedding: conv2(SiLU(norm2(conv1(SiLU(norm1(x)))))) plus the
/// input, through a 1 × 1 shortcut convolution when the channel count changes.
class VAEResnetBlock2D : public kit::nn::Module {
public:
    VAEResnetBlock2D(int inChannels, int outChannels, int normGroups, float eps);
    std::string typeName() const override { return "VAEResnetBlock2D"; }
    /// x [B, H, W, inChannels] → [B, H, W, outChannels].
    mx::array operator()(const mx::array& x) const;

    const bool isConvShortcut;

    std::shared_ptr<kit::nn::GroupNorm> norm1;
    std::shared_ptr<kit::nn::Conv2d> conv1;
    std::shared_ptr<kit::nn::GroupNorm> norm2;
    std::shared_ptr<kit::nn::Conv2d> conv2;
    std::shared_ptr<kit::nn::Conv2d> convShortcut;  // "conv_shortcut", only when isConvShortcut
};

}  // namespace zimage
