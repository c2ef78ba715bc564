#pragma once
// An encoder level: its resnets, then an optional stride-2 down sampler.

#include <memory>
#include <vector>

#include "engine/model/vae/vae_resnet_block_2d.h"

namespace zimage {

/// Halves the feature map: one zero row at the bottom and one zero column at the
/// right, then a 3 × 3 convolution with stride 2 and no padding. An odd side S gives ⌊S/2⌋.
class VAEDownSampler : public kit::nn::Module {
public:
    explicit VAEDownSampler(int channels);
    std::string typeName() const override { return "VAEDownSampler"; }
    /// x [B, H, W, C] → [B, ⌊H/2⌋, ⌊W/2⌋, C].
    mx::array operator()(const mx::array& x) const;

    std::shared_ptr<kit::nn::Conv2d> conv;
};

class VAEDownBlock : public kit::nn::Module {
public:
    /// `resnetCount` resnets inChannels → outChannels (the first) and outChannels → outChannels.
    VAEDownBlock(int inChannels, int outChannels, int resnetCount, int normGroups, bool addDownsampler);
    std::string typeName() const override { return "VAEDownBlock"; }
    mx::array operator()(const mx::array& x) const;

    std::vector<std::shared_ptr<VAEResnetBlock2D>> resnets;
    std::vector<std::shared_ptr<VAEDownSampler>> downsamplers;  // empty or one
};

}  // namespace zimage
