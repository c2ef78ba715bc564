#pragma once
// A decoder level: its resnets, then an optional nearest ×2 up-sampling and convolution.

#include <memory>
#include <vector>

#include "engine/model/vae/vae_resnet_block_2d.h"

namespace zimage {

/// conv(upSampleNearest(x, 2)), the convolution 3 × 3, stride 1, padding 1.
class VAEUpSampler : public kit::nn::Module {
public:
    explicit VAEUpSampler(int channels);
    std::string typeName() const override { return "VAEUpSampler"; }
    /// x [B, H, W, C] → [B, 2H, 2W, C].
    mx::array operator()(const mx::array& x) const;

    /// Every pixel of x [B, H, W, C] (4-D) becomes a scale × scale block of copies:
    /// [B, H·scale, W·scale, C], by a broadcast and a reshape.
    static mx::array upSampleNearest(const mx::array& x, int scale);

    std::shared_ptr<kit::nn::Conv2d> conv;
};

class VAEUpBlock : public kit::nn::Module {
public:
    /// `resnetCount` resnets inChannels → outChannels (the first) and outChannels → outChannels.
    VAEUpBlock(int inChannels, int outChannels, int resnetCount, int normGroups, bool addUpsampler);
    std::string typeName() const override { return "VAEUpBlock"; }
    mx::array operator()(const mx::array& x) const;

    std::vector<std::shared_ptr<VAEResnetBlock2D>> resnets;
    std::vector<std::shared_ptr<VAEUpSampler>> upsamplers;  // empty or one
};

}  // namespace zimage
