/*
 * Builds and runs one encoder level: a chain of resnets that sets the channel count, followed by
 * at most one stride-2 convolution that halves the map. The down sampler works on the resnets'
 * output, so it is sized for outChannels.
 */
#include "engine/model/vae/vae_down_block.h"

namespace zimage {

VAEDownSampler::VAEDownSampler(int channels) : conv(std::make_shared<kit::nn::Conv2d>(channels, channels, 3, 2, 0)) {
    registerModule("conv", conv);
}

mx::array VAEDownSampler::operator()(const mx::array& x) const {
    // Asymmetric padding: nothing above or left, one zero row below and one zero column right.
    auto padded = mx::pad(x, std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 1}, {0, 0}});
    // The extra row and column make even sides halve exactly: 8 is padded to 9 and gives (9 − 3)/2
    // + 1 = 4.
    return (*conv)(padded);
}

VAEDownBlock::VAEDownBlock(int inChannels, int outChannels, int resnetCount, int normGroups, bool addDownsampler) {
    for (int j = 0; j < resnetCount; ++j)
        resnets.push_back(
            std::make_shared<VAEResnetBlock2D>(j == 0 ? inChannels : outChannels, outChannels, normGroups, 1e-6f));
    if (addDownsampler) downsamplers.push_back(std::make_shared<VAEDownSampler>(outChannels));
    registerModuleList("resnets", resnets);
    registerModuleList("downsamplers", downsamplers);
}

mx::array VAEDownBlock::operator()(const mx::array& x) const {
    auto h = x;
    for (const auto& resnet : resnets) h = (*resnet)(h);
    // The list is empty on a level built without a down sampler, and the map then keeps its size.
    for (const auto& down : downsamplers) h = (*down)(h);
    return h;
}

}  // namespace zimage
