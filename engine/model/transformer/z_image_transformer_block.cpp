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

mx::array ZImageTransformerBlock::operator()(const mx::array& x, const std::optional<mx::array>& attnMask,
                                             const std::optional<mx::array>& freqsCis,
                                             const std::optional<mx::array>& adalnInput) const {
    if (modulation && adalnInput && !adaLNModulation.empty() && adaLNModulation.front()) {
        // Modulation: four chunks of dim features, each [N, 1, dim].
        auto m = (*adaLNModulation.front())(*adalnInput);  // [N, 4·dim]
        auto chunks = mx::split(m, 4, -1);
        // The scales enter as x · (1 + scale) (kit::nn::modulate adds the one).
        auto scaleMsa = mx::expand_dims(chunks[0], 1);
        auto gateMsa = mx::expand_dims(mx::tanh(chunks[1]), 1);
        auto scaleMlp = mx::expand_dims(chunks[2], 1);
        auto gateMlp = mx::expand_dims(mx::tanh(chunks[3]), 1);

        // Attention, normed before and after, gated into the residual.
        auto a = (*attention)(kit::nn::modulate((*attentionNorm1)(x), scaleMsa), attnMask, freqsCis);
        auto h = kit::nn::gatedResidual(x, gateMsa, (*attentionNorm2)(a));
        // Feed-forward, the same way.
        auto f = (*feedForward)(kit::nn::modulate((*ffnNorm1)(h), scaleMlp));
        return kit::nn::gatedResidual(h, gateMlp, (*ffnNorm2)(f));
    }
    auto h = mx::add(x, (*attentionNorm2)((*attention)((*attentionNorm1)(x), attnMask, freqsCis)));
    return mx::add(h, (*ffnNorm2)((*feedForward)((*ffnNorm1)(h))));
}

}  // namespace zimage
