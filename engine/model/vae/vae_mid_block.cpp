/*
 * Runs two resnets with an optional self-attention between them, at a constant channel count and
 * map size. Both the encoder and the decoder use it at their coarsest level.
 */
#include "engine/model/vae/vae_mid_block.h"

namespace zimage {

VAEMidBlock::VAEMidBlock(int channels, int normGroups, bool addAttention) {
    if (addAttention) attentions.push_back(std::make_shared<VAESelfAttention>(channels, normGroups));
    for (int i = 0; i < 2; ++i)
        resnets.push_back(std::make_shared<VAEResnetBlock2D>(channels, channels, normGroups, 1e-6f));
    registerModuleList("attentions", attentions);
    registerModuleList("resnets", resnets);
}

mx::array VAEMidBlock::operator()(const mx::array& x) const {
    auto h = (*resnets[0])(x);
    // Attention preserves the shape, so the second resnet fits with or without it.
    if (!attentions.empty()) h = (*attentions[0])(h);
    return (*resnets[1])(h);
}

}  // namespace zimage
