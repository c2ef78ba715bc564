#pragma once
// The diffusion transformer: patch and caption embedding, the two refiners, the
// main stack of modulated blocks and the output head.

#include <memory>
#include <vector>

#include "engine/model/transformer/z_image_transformer_block.h"
#include "engine/model/transformer/z_image_transformer_stem.h"
#include "engine/support/z_image_model_configs.h"

namespace zimage {

class ZImageTransformer2DModel : public ZImageTransformerStem {
public:
    using Blocks = std::vector<std::shared_ptr<ZImageTransformerBlock>>;

    /// Builds every child with placeholder parameters (nothing is evaluated);
    /// no pad tokens, no cached layout. Throws TransformerError for a
    /// configuration the blocks cannot be built from.
    explicit ZImageTransformer2DModel(ZImageTransformerConfig configuration);
    std::string typeName() const override { return "ZImageTransformer2DModel"; }

    /// latents [B, C, H, W] or [B, C, F, H, W] (H, W even, C = inChannels);
    /// timestep [N] with N = 1 or B, scaled here by tScale; promptEmbeds
    /// [B or 1, capOriLen, capFeatDim]. Returns the raw prediction [B, inChannels, H, W]
    /// as a lazy graph. Throws TransformerError when the layout does not fit the
    /// rotary tables.
    mx::array forward(const mx::array& latents, const mx::array& timestep, const mx::array& promptEmbeds);

    const ZImageTransformerConfig& configuration() const { return configuration_; }

    Blocks noiseRefiner;
    Blocks contextRefiner;
    Blocks layers;

private:
    ZImageTransformerConfig configuration_;
};

}  // namespace zimage
