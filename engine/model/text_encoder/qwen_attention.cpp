/*
 * Computes self-attention for the new positions of a sequence. The input is projected and split
 * into heads, queries and keys are normalised and rotated, and the cache, if there is one, adds
 * the earlier keys and values. Fewer key/value heads are then repeated to match the query heads,
 * and the joined result is projected back to the hidden width.
 */
#include "engine/model/text_encoder/qwen_attention.h"

#include <cmath>

#include "kit/nn/attention.h"

namespace zimage {

// The group count is an integer quotient, so the query heads must be a multiple of the key/value
// heads. The scale is 1/√headDim, for example 0.125 for 64.
QwenAttention::QwenAttention(const QwenTextEncoderConfiguration& c)
    : hiddenSize(c.hiddenSize),
      numAttentionHeads(c.numAttentionHeads),
      numKeyValueHeads(c.numKeyValueHeads),
      headDim(c.headDim),
      numKeyValueGroups(c.numAttentionHeads / c.numKeyValueHeads),
      scale(1.0f / std::sqrt(float(c.headDim))),
      ropeTheta(c.ropeTheta),
      q_proj(std::make_shared<kit::nn::Linear>(c.hiddenSize, c.numAttentionHeads * c.headDim, false)),
      k_proj(std::make_shared<kit::nn::Linear>(c.hiddenSize, c.numKeyValueHeads * c.headDim, false)),
      v_proj(std::make_shared<kit::nn::Linear>(c.hiddenSize, c.numKeyValueHeads * c.headDim, false)),
      o_proj(std::make_shared<kit::nn::Linear>(c.numAttentionHeads * c.headDim, c.hiddenSize, false)),
      q_norm(std::make_shared<kit::nn::RMSNorm>(c.headDim, c.rmsNormEps)),
      k_norm(std::make_shared<kit::nn::RMSNorm>(c.headDim, c.rmsNormEps)) {
    registerModule("q_proj", q_proj);
    registerModule("k_proj", k_proj);
    registerModule("v_proj", v_proj);
    registerModule("o_proj", o_proj);
    registerModule("q_norm", q_norm);
    registerModule("k_norm", k_norm);
}

mx::array QwenAttention::operator()(const mx::array& x, const AttentionMask& mask, KVCache* cache) const {
    int batch = x.shape(0);
    int length = x.shape(1);
    const int heads = numAttentionHeads;
    const int kvHeads = numKeyValueHeads;

    // Projections, per-head norms on queries and keys; [B, heads, L, D].
    auto q = mx::transpose((*q_norm)(mx::reshape((*q_proj)(x), {batch, length, heads, headDim})), {0, 2, 1, 3});
    auto k = mx::transpose((*k_norm)(mx::reshape((*k_proj)(x), {batch, length, kvHeads, headDim})), {0, 2, 1, 3});
    auto v = mx::transpose(mx::reshape((*v_proj)(x), {batch, length, kvHeads, headDim}), {0, 2, 1, 3});

    // Rotary embedding from the cache's position on.
    int offset = cache ? cache->offset() : 0;
    // Queries and keys need the same offset, read before the update moves it: after 10 cached
    // positions, the next one is rotated as position 10.
    q = mx::fast::rope(q, headDim, false, ropeTheta, 1.0f, offset);
    k = mx::fast::rope(k, headDim, false, ropeTheta, 1.0f, offset);
    // Keys are stored already rotated, so earlier ones are never rotated again. From here k and v
    // may be longer than q along the position axis.
    if (cache) std::tie(k, v) = cache->update(k, v);

    // Grouped-query attention: key/value head j serves query heads j·groups … j·groups + groups − 1.
    if (numKeyValueGroups > 1 && heads != kvHeads) {
        // Repeating after the update keeps the cache at kvHeads heads. With 8 query and 2
        // key/value heads, the order becomes 0, 0, 0, 0, 1, 1, 1, 1.
        k = mx::repeat(k, numKeyValueGroups, 1);
        v = mx::repeat(v, numKeyValueGroups, 1);
    }

    mx::array o = [&] {
        switch (mask.kind) {
            case AttentionMask::Kind::causal: return kit::nn::scaledDotProductAttention(q, k, v, scale, "causal");
            case AttentionMask::Kind::array:
                return kit::nn::scaledDotProductAttention(q, k, v, scale, "array", mask.additive);
            case AttentionMask::Kind::none: break;
        }
        // Reached for Kind::none, where each query sees all the keys.
        return kit::nn::scaledDotProductAttention(q, k, v, scale);
    }();
    // [B, L, heads·D] → output projection.
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {batch, length, heads * headDim});
    return (*o_proj)(o);
}

}  // namespace zimage
