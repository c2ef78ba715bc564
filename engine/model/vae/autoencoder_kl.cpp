#include "engine/model/vae/autoencoder_kl.h"

#include "kit/nn/fused.h"

namespace zimage {

AutoencoderKL::AutoencoderKL(VAEConfig configuration)
    : decoder(std::make_shared<VAEDecoder>(configuration)),
      encoder(std::make_shared<VAEEncoder>(configuration)),
      configuration_(std::move(configuration)) {
    registerModule("decoder", decoder);
    registerModule("encoder", encoder);
}

std::pair<mx::array, std::map<std::string, int>> AutoencoderKL::decode(const mx::array& z, bool /*return_dict*/) const {
    auto h = mx::transpose(z, {0, 2, 3, 1});  // [B, h, w, latentChannels]
    // Divide first, then shift: all-zero latents reach the decoder as shiftFactor.
    h = mx::divide(h, mx::array(configuration_.scalingFactor));
    h = mx::add(h, mx::array(configuration_.shiftFactor));
    // The layers hand each other activations in the working precision (bfloat16
    // where the convolutions take it); the picture comes back in h's dtype.
    const auto outType = h.dtype();
    auto picture = (*decoder)(mx::astype(h, kit::nn::workingType(outType)));
    return {mx::transpose(mx::astype(picture, outType), {0, 3, 1, 2}), {}};
}

mx::array AutoencoderKL::encode(const mx::array& x) const {
    auto h = (*encoder)(mx::transpose(x, {0, 2, 3, 1}));
    return mx::transpose(h, {0, 3, 1, 2});
}

}  // namespace zimage
