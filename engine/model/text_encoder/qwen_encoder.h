#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/model/text_encoder/qwen_encoder_layer.h"
#include "kit/nn/embedding.h"

namespace zimage {

/// The decoder stack: token embeddings, the layers and the final norm.
class QwenEncoder : public kit::nn::Module {
public:
    struct Output {
        /// The final normalised state [B, L, hiddenSize].
        mx::array lastHiddenState;
        /// When asked for: the embeddings, then each layer's output, the last one
        /// replaced by lastHiddenState (numHiddenLayers + 1 entries).
        std::optional<std::vector<mx::array>> hiddenStates;
    };

    explicit QwenEncoder(const QwenTextEncoderConfiguration& configuration);

    std::string typeName() const override { return "QwenEncoder"; }

    /// One pass over every layer without a cache. ids [B, L]; the optional mask
    /// [B, L] holds 1 at real tokens (anything else counts as padding).
    Output forward(const mx::array& inputIds, const std::optional<mx::array>& attentionMask = std::nullopt,
                   bool outputHiddenStates = false) const;
    /// forward(...).lastHiddenState.
    mx::array operator()(const mx::array& inputIds, const std::optional<mx::array>& attentionMask = std::nullopt) const;
    /// The embedding rows of the ids, [..., hiddenSize].
    mx::array embed(const mx::array& inputIds) const;
    /// Next-token logits [B, L, vocabSize] through the tied embedding table. With
    /// caches (one per layer) the new positions follow the cached ones. With
    /// `lastPositionOnly`, the logits of the last position alone, [B, 1, vocabSize]:
    /// all a generation reads, without a vocabulary-wide row for every position.
    mx::array forwardCausal(const mx::array& inputIds, const std::vector<std::shared_ptr<KVCache>>& cache = {},
                            bool lastPositionOnly = false) const;

    QwenTextEncoderConfiguration configuration;
    std::shared_ptr<kit::nn::Embedding> embed_tokens;
    std::vector<std::shared_ptr<QwenEncoderLayer>> layers;
    std::shared_ptr<kit::nn::RMSNorm> norm;

private:
    /// Causal without a padding mask; otherwise the additive causal + padding
    /// mask [B, 1, L, L] in h's dtype.
    static AttentionMask attentionMask(const mx::array& h, const std::optional<mx::array>& mask);
};

}  // namespace zimage
