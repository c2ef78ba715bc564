#pragma once

#include <memory>
#include <vector>

#include "engine/model/vae/vae_resnet_block_2d.h"
#include "engine/model/vae/vae_self_attention.h"

namespace zimage {

/// resnets.0, the optional self-attention, resnets.1; all on C channels.
class VAEMidBlock : public kit::nn::Module {
public:
    VAEMidBlock(int channels, int normGroups, bool addAttention);
    std::string typeName() const override { return "VAEMidBlock"; }
    /// x [B, H, W, C] → [B, H, W, C].
    mx::array operator()(const mx::array& x) const;

    std::vector<std::shared_ptr<VAESelfAttention>> attentions;  // empty or one
    std::vector<std::shared_ptr<VAEResnetBlock2D>> resnets;     // always two
};

}  // namespace zimage
