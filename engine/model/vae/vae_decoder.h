#pragma once

#include <memory>
#include <vector>

#include "engine/model/vae/vae_config.h"
#include "engine/model/vae/vae_mid_block.h"
#include "engine/model/vae/vae_up_block.h"

namespace zimage {

/// conv_in, the mid block, the up blocks (coarsest first), conv_norm_out, SiLU, conv_out.
class VAEDecoder : public kit::nn::Module {
public:
    explicit VAEDecoder(const VAEConfig& config);
    std::string typeName() const override { return "VAEDecoder"; }
    /// Latents [B, h, w, latentChannels], already unscaled → picture [B, h·f, w·f, outChannels], unclipped.
    mx::array operator()(const mx::array& z) const;

    std::shared_ptr<kit::nn::Conv2d> convIn;            // "conv_in"
    std::shared_ptr<VAEMidBlock> midBlock;              // "mid_block"
    std::vector<std::shared_ptr<VAEUpBlock>> upBlocks;  // "up_blocks"
    std::shared_ptr<kit::nn::GroupNorm> convNormOut;    // "conv_norm_out"
    std::shared_ptr<kit::nn::Conv2d> convOut;           // "conv_out"
};

}  // namespace zimage
