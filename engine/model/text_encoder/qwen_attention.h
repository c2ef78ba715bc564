#pragma once

#include <memory>

#include "engine/model/text_encoder/kv_cache.h"
#include "engine/model/text_encoder/qwen_text_encoder_configuration.h"
#include "kit/nn/linear.h"
#include "kit/nn/norms.h"

namespace zimage {

/// Grouped-query self-attention with per-head RMS norms on queries and keys
/// before the rotary embedding (halves, not interleaved pairs).
class QwenAttention : public kit::nn::Module {
public:
    explicit QwenAttention(const QwenTextEncoderConfiguration& configuration);

    std::string typeName() const override { return "QwenAttention"; }
    /// x [B, L, hiddenSize] → [B, L, hiddenSize]. With a cache, the new keys and
    /// values are stored and the rotary positions start at the cache's offset.
    mx::array operator()(const mx::array& x, const AttentionMask& mask, KVCache* cache = nullptr) const;

    int hiddenSize;
    int numAttentionHeads;
    int numKeyValueHeads;
    int headDim;
    int numKeyValueGroups;
    float scale;
    float ropeTheta;

    std::shared_ptr<kit::nn::Linear> q_proj;
    std::shared_ptr<kit::nn::Linear> k_proj;
    std::shared_ptr<kit::nn::Linear> v_proj;
    std::shared_ptr<kit::nn::Linear> o_proj;
    std::shared_ptr<kit::nn::RMSNorm> q_norm;
    std::shared_ptr<kit::nn::RMSNorm> k_norm;
};

}  // namespace zimage
