#pragma once
// A stand-in for the image decoder of the autoencoder, built from the layer kit with
// the real decoder's layers and widths: 16 latent channels, conv_in to 512, a middle
// block (residual, single-head attention over positions, residual), four up blocks of
// three residual blocks at 512, 512, 256, 128 channels with nearest ×2 upsampling and a
// 3×3 convolution after the first three, group norms of 32 groups, and conv_out to RGB.
// Random bfloat16 weights.

#include <memory>
#include <vector>

#include "kit/nn/conv2d.h"
#include "kit/nn/linear.h"
#include "kit/nn/norms.h"

namespace bench {

namespace mx = mlx::core;

class StandInDecoder {
public:
    StandInDecoder();
    /// latents [B, h, w, 16] → image [B, 8h, 8w, 3].
    mx::array operator()(const mx::array& latents) const;
    std::vector<mx::array> weights() const;

private:
    struct Residual {
        std::shared_ptr<kit::nn::GroupNorm> norm1, norm2;
        std::shared_ptr<kit::nn::Conv2d> conv1, conv2, shortcut;
    };
    struct Up {
        std::vector<Residual> residuals;
        std::shared_ptr<kit::nn::Conv2d> upsample;  // null in the last block
    };
    Residual residual(int in, int out);
    mx::array run(const Residual& r, const mx::array& x) const;

    std::shared_ptr<kit::nn::Conv2d> convIn_, convOut_;
    Residual mid1_, mid2_;
    std::shared_ptr<kit::nn::GroupNorm> attentionNorm_, outNorm_;
    std::shared_ptr<kit::nn::Linear> toQ_, toK_, toV_, toOut_;
    std::vector<Up> ups_;
};

}  // namespace bench
