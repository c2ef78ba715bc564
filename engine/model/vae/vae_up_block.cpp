/*
 * Builds and runs one decoder level: resnets that set the channel count, then at most one
 * up-sampler that doubles the map. The up-sampler repeats pixels and lets a convolution smooth the
 * copies, so the enlargement itself has no weights.
 */
#include "engine/model/vae/vae_up_block.h"

#include <stdexcept>

#include "kit/nn/activations.h"

namespace zimage {

VAEUpSampler::VAEUpSampler(int channels) : conv(std::make_shared<kit::nn::Conv2d>(channels, channels, 3, 1, 1)) {
    registerModule("conv", conv);
}

mx::array VAEUpSampler::upSampleNearest(const mx::array& x, int scale) {
    if (x.ndim() != 4) throw std::invalid_argument("upSampleNearest: input must be [B, H, W, C]");
    return kit::nn::upsampleNearest(x, scale);
}

// The convolution keeps the enlarged size: a 64 × 64 map becomes 128 × 128 before it and stays so.
mx::array VAEUpSampler::operator()(const mx::array& x) const { return (*conv)(upSampleNearest(x, 2)); }

VAEUpBlock::VAEUpBlock(int inChannels, int outChannels, int resnetCount, int normGroups, bool addUpsampler) {
    // Only the first resnet can change the channel count; the rest, and the up-sampler, work on
    // outChannels.
    for (int j = 0; j < resnetCount; ++j)
        resnets.push_back(
            std::make_shared<VAEResnetBlock2D>(j == 0 ? inChannels : outChannels, outChannels, normGroups, 1e-6f));
    if (addUpsampler) upsamplers.push_back(std::make_shared<VAEUpSampler>(outChannels));
    registerModuleList("resnets", resnets);
    registerModuleList("upsamplers", upsamplers);
}

mx::array VAEUpBlock::operator()(const mx::array& x) const {
    auto h = x;
    for (const auto& resnet : resnets) h = (*resnet)(h);
    for (const auto& up : upsamplers) h = (*up)(h);
    return h;
}

}  // namespace zimage
