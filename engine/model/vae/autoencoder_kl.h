#pragma once
// The image autoencoder: pictures to latents and back, channels-first at its edges.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "engine/model/vae/vae_config.h"
#include "engine/model/vae/vae_decoder.h"
#include "engine/model/vae/vae_encoder.h"

namespace zimage {

/// Works channels-last inside; `encode` and `decode` take and return [B, C, H, W].
/// No quantization convolutions and no sampling: `encode` returns the distribution's
/// parameters and the caller keeps the mean.
class AutoencoderKL : public kit::nn::Module {
public:
    explicit AutoencoderKL(VAEConfig configuration);
    std::string typeName() const override { return "AutoencoderKL"; }

    /// Latents [B, latentChannels, h, w] → (picture [B, outChannels, h·f, w·f], an empty
    /// dictionary). The latents are divided by scalingFactor, then shiftFactor is added,
    /// before the decoder. `return_dict` changes nothing.
    std::pair<mx::array, std::map<std::string, int>> decode(const mx::array& z, bool return_dict = false) const;

    /// Picture [B, inChannels, H, W] with values −1 … 1 → [B, 2·latentChannels, H/f, W/f]:
    /// mean then log-variance channels. No scaling or shift.
    mx::array encode(const mx::array& x) const;

    const VAEConfig& configuration() const { return configuration_; }

    std::shared_ptr<VAEDecoder> decoder;
    std::shared_ptr<VAEEncoder> encoder;

private:
    VAEConfig configuration_;
};

}  // namespace zimage
