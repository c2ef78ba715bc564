/*
 * Turns token features into patch features: the conditioning yields one scale per feature, which
 * modulates the normalised tokens before the linear projection.
 */
#include "engine/model/transformer/z_image_final_layer.h"

#include <algorithm>

#include "kit/nn/activations.h"
#include "kit/nn/fused.h"

namespace zimage {

// Key "1" under "adaLN_modulation" gives the checkpoint path "adaLN_modulation.1".
ZImageFinalLayerAdaLN::ZImageFinalLayerAdaLN(int inputSize, int outputSize)
    : linear(std::make_shared<kit::nn::Linear>(inputSize, outputSize, true)) {
    registerModule("1", linear);
}

// The conditioning width is capped: hidden size 3840 takes 256 inputs, 128 takes 128.
ZImageFinalLayer::ZImageFinalLayer(int hiddenSize_, int outChannels_)
    : hiddenSize(hiddenSize_),
      outChannels(outChannels_),
      normFinal(std::make_shared<kit::nn::LayerNorm>(hiddenSize_, 1e-6f, false)),
      linear(std::make_shared<kit::nn::Linear>(hiddenSize_, outChannels_, true)),
      adaLNModulation(std::make_shared<ZImageFinalLayerAdaLN>(std::min(hiddenSize_, 256), hiddenSize_)) {
    registerModule("norm_final", normFinal);
    registerModule("linear", linear);
    registerModule("adaLN_modulation", adaLNModulation);
}

mx::array ZImageFinalLayer::operator()(const mx::array& x, const mx::array& conditioning) const {
    auto s = (*adaLNModulation->linear)(kit::nn::silu(conditioning));
    // The new axis lets each row's scale broadcast over its tokens.
    auto scale = mx::expand_dims(s, 1);  // [N, 1, hiddenSize]; applied as 1 + scale
    return (*linear)(kit::nn::modulate((*normFinal)(x), scale));
}

}  // namespace zimage
