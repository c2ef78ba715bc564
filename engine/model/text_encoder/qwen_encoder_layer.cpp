/*
 * One pre-norm transformer layer: attention and then the feed-forward part each read a normalised
 * state and add their result to the unnormalised one. The cache passes through to attention, which
 * alone extends it.
 */
#include "engine/model/text_encoder/qwen_encoder_layer.h"

namespace zimage {

QwenEncoderLayer::QwenEncoderLayer(const QwenTextEncoderConfiguration& c)
    : self_attn(std::make_shared<QwenAttention>(c)),
      mlp(std::make_shared<QwenMLP>(c.hiddenSize, c.intermediateSize)),
      input_layernorm(std::make_shared<kit::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      post_attention_layernorm(std::make_shared<kit::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
    registerModule("self_attn", self_attn);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", input_layernorm);
    registerModule("post_attention_layernorm", post_attention_layernorm);
}

mx::array QwenEncoderLayer::operator()(const mx::array& h, const AttentionMask& mask, KVCache* cache) const {
    auto out = mx::add(h, (*self_attn)((*input_layernorm)(h), mask, cache));
    // The second norm reads the sum after attention, so the two steps can't be swapped.
    return mx::add(out, (*mlp)((*post_attention_layernorm)(out)));
}

}  // namespace zimage
