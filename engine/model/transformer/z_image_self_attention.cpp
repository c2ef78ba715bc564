/*
 * Projects each token to queries, keys and values, mixes tokens by scaled dot-product attention
 * per head, and projects the joined heads back to the input width. Queries and keys reach [B, H,
 * L, D] by one of two routes, a fused norm-and-rotation call or separate steps, depending on which
 * norms and rotary tables are present. Values get neither norm nor rotation.
 */
#include "engine/model/transformer/z_image_self_attention.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/model/transformer/transformer_error.h"
#include "engine/model/transformer/z_image_attention_utils.h"
#include "kit/nn/attention.h"
#include "kit/nn/fused.h"

namespace zimage {

namespace {
// Testing heads before the modulo avoids a division by zero. Called from the initializer list, it
// throws before any layer is built; width 64 with 4 heads gives 16.
int checkedHeadDim(int dim, int heads) {
    if (heads <= 0 || dim <= 0 || dim % heads != 0)
        throw TransformerError(fmt::format("self-attention: {} heads do not divide width {}", heads, dim));
    return dim / heads;
}
}  // namespace

ZImageSelfAttention::ZImageSelfAttention(int dim_, int heads_, float normEps, bool qkNorm)
    : dim(dim_),
      heads(heads_),
      headDim(checkedHeadDim(dim_, heads_)),
      useQKNorm(qkNorm),
      scale(1.0f / std::sqrt(float(headDim))),
      toQ(std::make_shared<kit::nn::Linear>(dim, dim, false)),
      toK(std::make_shared<kit::nn::Linear>(dim, dim, false)),
      toV(std::make_shared<kit::nn::Linear>(dim, dim, false)),
      toOut{std::make_shared<kit::nn::Linear>(dim, dim, false)} {
    if (qkNorm) {
        // Sized to one head, because the norms run after the split into heads.
        normQ = std::make_shared<kit::nn::RMSNorm>(headDim, normEps);
        normK = std::make_shared<kit::nn::RMSNorm>(headDim, normEps);
    }
    registerModule("to_q", toQ);
    registerModule("to_k", toK);
    registerModule("to_v", toV);
    registerModuleList("to_out", toOut);
    registerModule("norm_q", normQ);
    registerModule("norm_k", normK);
}

mx::array ZImageSelfAttention::operator()(const mx::array& x, const std::optional<mx::array>& attnMask,
                                          const std::optional<mx::array>& freqsCis) const {
    int batch = x.shape(0);
    int length = x.shape(1);
    auto q = mx::reshape((*toQ)(x), {batch, length, heads, headDim});  // [B, L, H, D]
    auto k = mx::reshape((*toK)(x), {batch, length, heads, headDim});
    auto v = mx::transpose(mx::reshape((*toV)(x), {batch, length, heads, headDim}), {0, 2, 1, 3});  // [B, H, L, D]

    if (useQKNorm && normQ && normK && freqsCis) {
        // Norm and rotation in one pass each, straight into [B, H, L, D].
        const auto working = kit::nn::workingType(x.dtype());
        q = kit::nn::normRotary(q, normQ->weight, normQ->eps, *freqsCis, working);
        k = kit::nn::normRotary(k, normK->weight, normK->eps, *freqsCis, working);
    } else {
        // Reached when a norm or the rotary table is absent; whatever is present still applies,
        // norm before rotation.
        if (useQKNorm) {
            if (normQ) q = (*normQ)(q);
            if (normK) k = (*normK)(k);
        }
        if (freqsCis) std::tie(q, k) = ZImageAttentionUtils::applyComplexRoPEBLHD(q, k, *freqsCis);
        q = mx::transpose(q, {0, 2, 1, 3});  // [B, H, L, D]
        k = mx::transpose(k, {0, 2, 1, 3});
    }

    // For 16 features per head, scale is 1/√16 = 0.25.
    auto o = kit::nn::scaledDotProductAttention(q, k, v, scale, attnMask ? "array" : "", attnMask);
    // Length and heads must swap back first, or the reshape would join features of different
    // tokens.
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {batch, length, dim});  // [B, L, dim]
    return (*toOut.at(0))(o);
}

}  // namespace zimage
