#pragma once
// What the plain and the control transformer share: the timestep, caption and
// image embedders, the rotary tables and the memoised token layout, the pad
// tokens, the output head and the loaders of the tensors outside the parameter update.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/model/transformer/transformer_cache.h"
#include "engine/model/transformer/transformer_checkpoint_names.h"
#include "engine/model/transformer/z_image_final_layer.h"
#include "engine/model/transformer/z_image_rope_embedder.h"
#include "engine/model/transformer/z_image_timestep_embedder.h"
#include "kit/nn/linear.h"
#include "kit/nn/module.h"
#include "kit/nn/norms.h"

namespace zimage {

namespace mx = mlx::core;

class ZImageTransformerStem : public kit::nn::Module {
public:
    using Weights = std::map<std::string, mx::array>;

    /// The key of the patch embedder and the final layer: patch size 2, frame patch size 1.
    static constexpr const char* patchKey = TransformerCheckpointNames::patchKey;

    /// "cap_embedder.0.weight", "cap_embedder.1.weight", "cap_embedder.1.bias".
    void loadCapEmbedderWeights(const Weights& weights);
    /// "all_x_embedder.2-1.weight" and ".bias"; groupSize and bits are not used.
    void loadXEmbedderWeights(const Weights& weights, int groupSize = 0, int bits = 0);
    /// "all_final_layer.2-1.linear.*" and "all_final_layer.2-1.adaLN_modulation.1.*".
    void loadFinalLayerWeights(const Weights& weights, int groupSize = 0, int bits = 0);
    /// Every loader above, then the pad tokens "x_pad_token" and "cap_pad_token".
    /// Each replaces the parameters whose checkpoint names are present and skips the others.
    void loadStemWeights(const Weights& weights, int groupSize = 0, int bits = 0);

    /// Stores each given token as [dim] (its first row while it has two or more axes);
    /// an absent argument keeps the stored token.
    void setPadTokens(const std::optional<mx::array>& xPad, const std::optional<mx::array>& capPad);
    /// While x has two or more axes, its first element along axis 0.
    static mx::array normalizePadToken(mx::array x);

    /// Drops the memoised layout.
    void clearCache();

    /// Called after each of the main layers' blocks once it has been computed, while
    /// set: a forward pass then computes block by block (about a second each at full
    /// size) instead of in one evaluation, so that a stop can end it between blocks
    /// rather than after the whole step. The call may throw to end the pass.
    std::function<void()> afterEachBlock;

    /// Sets `afterEachBlock` for as long as it lives.
    class AfterEachBlockScope {
    public:
        AfterEachBlockScope(ZImageTransformerStem& model, std::function<void()> call) : model_(model) {
            model_.afterEachBlock = std::move(call);
        }
        ~AfterEachBlockScope() { model_.afterEachBlock = nullptr; }
        AfterEachBlockScope(const AfterEachBlockScope&) = delete;
        AfterEachBlockScope& operator=(const AfterEachBlockScope&) = delete;

    private:
        ZImageTransformerStem& model_;
    };

    std::shared_ptr<ZImageTimestepEmbedder> tEmbedder;                       // "t_embedder"
    std::map<std::string, std::shared_ptr<kit::nn::Linear>> allXEmbedder;    // "all_x_embedder"
    std::map<std::string, std::shared_ptr<ZImageFinalLayer>> allFinalLayer;  // "all_final_layer"
    std::shared_ptr<kit::nn::RMSNorm> capEmbedNorm;                          // "cap_embedder.0"
    std::shared_ptr<kit::nn::Linear> capEmbedLinear;                         // "cap_embedder.1"
    ZImageRopeEmbedder ropeEmbedder;
    std::optional<mx::array> xPadToken;    // [dim]
    std::optional<mx::array> capPadToken;  // [dim]
    std::optional<TransformerCache> cache;
    std::optional<TransformerCacheKey> cacheKey;

protected:
    /// Computes `x` and calls `afterEachBlock`, while one is set.
    void blockDone(const mx::array& x) const;

    /// The sizes the stem is built from; both transformer configurations have them.
    struct Sizes {
        int64_t inChannels;
        int64_t dim;
        int64_t capFeatDim;
        float normEps;
        float ropeTheta;
        float tScale;
        std::vector<int64_t> axesDims;
        std::vector<int64_t> axesLens;
    };
    template <class Configuration>
    static Sizes sizesOf(const Configuration& c) {
        return {c.inChannels, c.dim, c.capFeatDim, c.normEps, c.ropeTheta, c.tScale, c.axesDims, c.axesLens};
    }

    /// Builds the shared children with placeholder parameters; registers none of them
    /// (the transformers register them among their own, in their order). Throws
    /// TransformerError when the rotary axes do not match.
    explicit ZImageTransformerStem(const Sizes& sizes);

    /// Registers "t_embedder", "all_x_embedder" and "all_final_layer".
    void registerEmbedders();
    /// Registers "capEmbedNorm" and "capEmbedLinear".
    void registerCaptionEmbedder();

    /// The streams a pass starts from.
    struct Streams {
        mx::array image;    // [B, imgSeqLen, dim], pad tokens placed
        mx::array caption;  // [B or 1, capSeqLen, dim], pad tokens placed
        mx::array adaln;    // [N, min(dim, 256)], the timestep conditioning in the image dtype
    };

    /// Whether the patch embedder and the final layer exist (without them a pass gives zeros).
    bool hasPatchLayers() const;
    /// The token layout for latents [B, C, H, W] or [B, C, F, H, W] and a caption of
    /// capOriLen tokens, memoised per shape.
    const TransformerCache& layoutFor(const mx::array& latents, int capOriLen);
    /// latents [B, C, F, H, W]; timestep [N], scaled here by tScale; promptEmbeds
    /// [B or 1, capOriLen, capFeatDim]. Both streams are padded with copies of their last
    /// real token, embedded, and take their pad token where one is set.
    Streams embed(const mx::array& latents, const mx::array& timestep, const mx::array& promptEmbeds,
                  const TransformerCache& layout) const;
    /// The image tokens followed by the caption tokens: [B, imgSeqLen + capSeqLen, dim].
    static mx::array unify(const mx::array& image, mx::array caption);
    /// The output head over the real image tokens of unified, back to the latent
    /// layout: [B, inChannels, H, W] (frame 0).
    mx::array head(const mx::array& unified, const mx::array& adaln, const TransformerCache& layout) const;

private:
    int64_t inChannels_;
    float tScale_;
};

}  // namespace zimage
