#pragma once

#include <memory>
#include <vector>

#include "engine/model/vae/vae_config.h"
#include "engine/model/vae/vae_down_block.h"
#include "engine/model/vae/vae_mid_block.h"

namespace zimage {

/// conv_in, the down blocks, the mid block, conv_norm_out, SiLU, conv_out.
class VAEEncoder : public kit::nn::Module {
public:
    explicit VAEEncoder(const VAEConfig& config);
    std::string typeName() const override { return "VAEEncoder"; }
    /// Picture [B, H, W, inChannels] → [B, H/f, W/f, 2·latentChannels]: the latent
    /// distribution's mean (first latentChannels channels) and log-variance, unchanged.
    mx::array operator()(const mx::array& x) const;

    std::shared_ptr<kit::nn::Conv2d> convIn;                // "conv_in"
    std::vector<std::shared_ptr<VAEDownBlock>> downBlocks;  // "down_blocks"
    std::shared_ptr<VAEMidBlock> midBlock;                  // "mid_block"
    std::shared_ptr<kit::nn::GroupNorm> convNormOut;        // "conv_norm_out"
    std::shared_ptr<kit::nn::Conv2d> convOut;               // "conv_out"
};

/// The first and last block channels, 128 and 512 for an empty list.
int vaeFirstChannels(const VAEConfig& config);
int vaeLastChannels(const VAEConfig& config);

}  // namespace zimage
