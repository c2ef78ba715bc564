#pragma once
// The transformer block: attention and feed-forward, each with a norm before and
// after, optionally modulated by the timestep conditioning.

#include <memory>
#include <optional>
#include <vector>

#include "engine/model/transformer/z_image_feed_forward.h"
#include "engine/model/transformer/z_image_self_attention.h"
#include "kit/nn/linear.h"
#include "kit/nn/norms.h"

namespace zimage {

namespace mx = mlx::core;

/// Children "attention", "adaLN_modulation.0" (min(dim, 256) → 4·dim, only with
/// modulation), "attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"
/// and "feed_forward".
class ZImageTransformerBlock : public kit::nn::Module {
public:
    /// layerId is accepted and not kept.
    ZImageTransformerBlock(int layerId, int dim, int nHeads, int nKvHeads, float normEps, bool qkNorm, bool modulation);
    std::string typeName() const override { return "ZImageTransformerBlock"; }

    /// x [B, L, dim], attnMask (additive, optional), freqsCis [L, headDim/2, 2],
    /// adalnInput [N, min(dim, 256)] with N = 1 or B. The modulated path runs when
    /// the block has modulation, adalnInput is given and "adaLN_modulation" holds
    /// its linear; otherwise the plain path. Returns [B, L, dim].
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& attnMask = std::nullopt,
                         const std::optional<mx::array>& freqsCis = std::nullopt,
                         const std::optional<mx::array>& adalnInput = std::nullopt) const;

    /// The conditioning width of every modulation input: min(dim, 256).
    static int adalnWidth(int dim);

    int dim;
    int nHeads;
    int nKvHeads;
    bool modulation;

    std::shared_ptr<ZImageSelfAttention> attention;
    std::vector<std::shared_ptr<kit::nn::Linear>> adaLNModulation;  // empty without modulation
    std::shared_ptr<kit::nn::RMSNorm> attentionNorm1;
    std::shared_ptr<kit::nn::RMSNorm> ffnNorm1;
    std::shared_ptr<kit::nn::RMSNorm> attentionNorm2;
    std::shared_ptr<kit::nn::RMSNorm> ffnNorm2;
    std::shared_ptr<ZImageFeedForward> feedForward;
};

}  // namespace zimage
