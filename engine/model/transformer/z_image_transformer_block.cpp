#include "engine/model/transformer/z_image_transformer_block.h"

#include <algorithm>

#include "kit/nn/fused.h"

namespace zimage {

ZImageTransformerBlock::ZImageTransformerBlock(int /*layerId*/, int dim_, int nHeads_, int nKvHeads_, float normEps,
                                               bool qkNorm, bool modulation_)
    : dim(dim_),
      nHeads(nHeads_),
      nKvHeads(nKvHeads_),
      modulation(modulation_),
      attention(std::make_shared<ZImageSelfAttention>(dim_, nHeads_, normEps, qkNorm)),
      attentionNorm1(std::make_shared<kit::nn::RMSNorm>(dim_, normEps)),
      ffnNorm1(std::make_shared<kit::nn::RMSNorm>(dim_, normEps)),
      attentionNorm2(std::make_shared<kit::nn::RMSNorm>(dim_, normEps)),
      ffnNorm2(std::make_shared<kit::nn::RMSNorm>(dim_, normEps)),
      feedForward(std::make_shared<ZImageFeedForward>(dim_, ZImageFeedForward::hiddenDimFor(dim_))) {
    if (modulation) adaLNModulation.push_back(std::make_shared<kit::nn::Linear>(adalnWidth(dim), 4 * dim, true));
    registerModule("attention", attention);
    registerModuleList("adaLN_modulation", adaLNModulation);
    registerModule("attention_norm1", attentionNorm1);
    registerModule("ffn_norm1", ffnNorm1);
    registerModule("attention_norm2", attentionNorm2);
    registerModule("ffn_norm2", ffnNorm2);
    registerModule("feed_forward", feedForward);
}

int ZImageTransformerBlock::adalnWidth(int dim) { return std::min(dim, 256); }

namespace {

// norm(x) · (1 + scale) in `type`, one pass.
mx::array normModulate(const kit::nn::RMSNorm& norm, const mx::array& x, const mx::array& scale, mx::Dtype type) {
    return kit::nn::normModulate(x, norm.weight, norm.eps, scale, std::nullopt, type);
}

// residual + gate · norm(y), one pass, in the residual's dtype.
mx::array normGatedResidual(const kit::nn::RMSNorm& norm, const mx::array& residual, const mx::array& gate,
                            const mx::array& y) {
    return kit::nn::normGatedResidual(residual, gate, y, norm.weight, norm.eps);
}

}  // namespace

mx::array ZImageTransformerBlock::operator()(const mx::array& x, const std::optional<mx::array>& attnMask,
                                             const std::optional<mx::array>& freqsCis,
                                             const std::optional<mx::array>& adalnInput) const {
    // Each stage between the products is one pass: it hands the next product its
    // input in the working precision and keeps the residual stream in x's dtype.
    const auto working = kit::nn::workingType(x.dtype());
    if (modulation && adalnInput && !adaLNModulation.empty() && adaLNModulation.front()) {
        // Modulation: four chunks of dim features, each [N, 1, dim].
        auto m = (*adaLNModulation.front())(*adalnInput);  // [N, 4·dim]
        auto chunks = mx::split(m, 4, -1);
        // The scales enter as x · (1 + scale).
        auto scaleMsa = mx::expand_dims(chunks[0], 1);
        auto gateMsa = mx::expand_dims(mx::tanh(chunks[1]), 1);
        auto scaleMlp = mx::expand_dims(chunks[2], 1);
        auto gateMlp = mx::expand_dims(mx::tanh(chunks[3]), 1);

        // Attention, normed before and after, gated into the residual.
        auto a = (*attention)(normModulate(*attentionNorm1, x, scaleMsa, working), attnMask, freqsCis);
        auto h = normGatedResidual(*attentionNorm2, x, gateMsa, a);
        // Feed-forward, the same way.
        auto f = (*feedForward)(normModulate(*ffnNorm1, h, scaleMlp, working));
        return normGatedResidual(*ffnNorm2, h, gateMlp, f);
    }
    const auto none = mx::array(0.0f), one = mx::array(1.0f);
    auto h = normGatedResidual(*attentionNorm2, x, one,
                               (*attention)(normModulate(*attentionNorm1, x, none, working), attnMask, freqsCis));
    return normGatedResidual(*ffnNorm2, h, one, (*feedForward)(normModulate(*ffnNorm1, h, none, working)));
}

}  // namespace zimage
