#pragma once

#include <memory>

#include "engine/model/text_encoder/qwen_attention.h"
#include "engine/model/text_encoder/qwen_mlp.h"

namespace zimage {

/// One pre-norm decoder layer: attention and feed-forward, each added to the residual.
class QwenEncoderLayer : public kit::nn::Module {
public:
    explicit QwenEncoderLayer(const QwenTextEncoderConfiguration& configuration);

    std::string typeName() const override { return "QwenEncoderLayer"; }
    /// h [B, L, hiddenSize] → [B, L, hiddenSize].
    mx::array operator()(const mx::array& h, const AttentionMask& mask, KVCache* cache = nullptr) const;

    std::shared_ptr<QwenAttention> self_attn;
    std::shared_ptr<QwenMLP> mlp;
    std::shared_ptr<kit::nn::RMSNorm> input_layernorm;
    std::shared_ptr<kit::nn::RMSNorm> post_attention_layernorm;
};

}  // namespace zimage
