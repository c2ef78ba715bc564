#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/text_encoder/llm_generation/prompt_enhance_config.h"
#include "engine/model/text_encoder/qwen_encoder.h"
#include "engine/model/text_encoder/vision/qwen_vision_tower.h"

namespace zimage {

class QwenTokenizer;

/// The Qwen decoder used as the diffusion model's text encoder and, for prompt
/// enhancement, as a language model. Checkpoint names "model.*" live under "encoder.*".
class QwenTextEncoder : public kit::nn::Module {
public:
    explicit QwenTextEncoder(const QwenTextEncoderConfiguration& configuration);

    std::string typeName() const override { return "QwenTextEncoder"; }

    /// The prompt embeddings the diffusion transformer reads: the second-to-last
    /// layer's output (before the final norm), one [Li, hiddenSize] array per row,
    /// cut to the row's count of non-zero mask values (kept whole when that count
    /// is 0 or L). ids [B, L]; mask [B, L], 1 at real tokens.
    std::vector<mx::array> encodeForZImage(const mx::array& inputIds,
                                           const std::optional<mx::array>& attentionMask = std::nullopt) const;

    /// The encoder's forward pass with hidden states.
    QwenEncoder::Output forwardWithHiddenStates(const mx::array& inputIds,
                                                const std::optional<mx::array>& attentionMask = std::nullopt) const;

    /// The final state and its mask: whole with keepFullSequence, otherwise with
    /// configuration.promptDropIndex leading tokens dropped and rows re-padded
    /// (embeddings [B, K, hiddenSize], mask int32 [B, K]).
    std::pair<mx::array, mx::array> encode(const mx::array& inputIds,
                                           const std::optional<mx::array>& attentionMask = std::nullopt,
                                           bool keepFullSequence = false) const;

    /// As `encode` without keeping the full sequence, with `dropIndex` (or
    /// promptDropIndex) leading tokens dropped. Non-empty replacements are placed
    /// at the placeholder positions of the token embeddings first, which checks
    /// that every row holds one placeholder per replacement vector; the layers
    /// still read the ids. The vision start id and the grid take no part.
    std::pair<mx::array, mx::array> encodeJoint(const mx::array& inputIds,
                                                const std::optional<mx::array>& attentionMask, int imageTokenId,
                                                int visionStartTokenId,
                                                const std::vector<std::array<int, 3>>& placeholderGridTHW,
                                                int spatialMergeSize, const std::vector<mx::array>& replacements,
                                                std::optional<int> dropIndex = std::nullopt) const;

    /// Rewrites a prompt into a fuller visual description by generating text
    /// from a fixed chat; empty when the model's reasoning never finished.
    std::string enhancePrompt(const std::string& prompt, const QwenTokenizer& tokenizer,
                              const PromptEnhanceConfig& config) const;

    /// Generates after int32 ids [1, n] with a growing key/value cache; returns
    /// the new ids, without the prompt's and without the stopping id.
    std::vector<int> generate(const mx::array& inputIds, const PromptEnhanceConfig& config) const;

    QwenTextEncoderConfiguration configuration;
    std::shared_ptr<QwenEncoder> encoder;
    /// Always absent: no pipeline encodes images.
    std::shared_ptr<QwenVisionTower> visionTower;

private:
    friend struct QwenTextEncoderTesting;

    /// Rows of h [B, L, F] from `drop` on, each `sum(mask row) − drop` long (at
    /// least 0), zero-padded to the longest; with the matching int32 mask.
    static std::pair<mx::array, mx::array> postProcessEmbeddings(const mx::array& h,
                                                                 const std::optional<mx::array>& mask, int drop);

    /// Writes the replacement rows, joined in order, over each row's placeholder
    /// positions of embeddings [B, L, F]; every row takes all of them.
    /// Throws QwenTextEncoderError::placeholderMismatch.
    static mx::array replaceVisionTokens(const mx::array& hiddenStates, const mx::array& inputIds, int imageTokenId,
                                         const std::vector<mx::array>& replacements);
};

}  // namespace zimage
