#pragma once
// The diffusion transformer: patch and caption embedding, the two refiners, the
// main stack of modulated blocks and the output head.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/model/transformer/transformer_cache.h"
#include "engine/model/transformer/z_image_final_layer.h"
#include "engine/model/transformer/z_image_rope_embedder.h"
#include "engine/model/transformer/z_image_timestep_embedder.h"
#include "engine/model/transformer/z_image_transformer_block.h"
#include "engine/support/z_image_model_configs.h"
#include "kit/nn/linear.h"
#include "kit/nn/norms.h"

namespace zimage {

namespace mx = mlx::core;

class ZImageTransformer2DModel : public kit::nn::Module {
public:
    using Weights = std::map<std::string, mx::array>;
    using Blocks = std::vector<std::shared_ptr<ZImageTransformerBlock>>;

    /// The key of the patch embedder and the final layer: patch size 2, frame patch size 1.
    static constexpr const char* patchKey = "2-1";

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

    /// "cap_embedder.0.weight", "cap_embedder.1.weight", "cap_embedder.1.bias".
    void loadCapEmbedderWeights(const Weights& weights);
    /// "all_x_embedder.2-1.weight" and ".bias"; groupSize and bits are not used.
    void loadXEmbedderWeights(const Weights& weights, int groupSize, int bits);
    /// "all_final_layer.2-1.linear.*" and "all_final_layer.2-1.adaLN_modulation.1.*".
    void loadFinalLayerWeights(const Weights& weights, int groupSize, int bits);

    /// Stores the given pad tokens as [dim] (an absent one stays as it was).
    void setPadTokens(const std::optional<mx::array>& xPad, const std::optional<mx::array>& capPad);
    /// While x has two or more axes, its first element along axis 0.
    static mx::array normalizePadToken(mx::array x);

    /// Drops the memoised layout.
    void clearCache();

    const ZImageTransformerConfig& configuration() const { return configuration_; }

    std::shared_ptr<ZImageTimestepEmbedder> tEmbedder;
    std::map<std::string, std::shared_ptr<kit::nn::Linear>> allXEmbedder;
    std::map<std::string, std::shared_ptr<ZImageFinalLayer>> allFinalLayer;
    Blocks noiseRefiner;
    Blocks contextRefiner;
    Blocks layers;
    std::shared_ptr<kit::nn::RMSNorm> capEmbedNorm;
    std::shared_ptr<kit::nn::Linear> capEmbedLinear;
    ZImageRopeEmbedder ropeEmbedder;
    std::optional<mx::array> xPadToken;    // [dim]
    std::optional<mx::array> capPadToken;  // [dim]
    std::optional<TransformerCache> cache;
    std::optional<TransformerCacheKey> cacheKey;

private:
    ZImageTransformerConfig configuration_;
};

}  // namespace zimage
