#pragma once
// Architecture of the image autoencoder.

#include <cstdint>
#include <vector>

namespace zimage {

/// The autoencoder's hyper-parameters, filled field by field from the snapshot's
/// VAE configuration. No defaults: build it with every field named.
struct VAEConfig {
    int inChannels;                     // channels of the picture entering the encoder
    int outChannels;                    // channels of the picture leaving the decoder
    int latentChannels;                 // latent channels
    float scalingFactor;                // latent scaling
    float shiftFactor;                  // latent shift
    std::vector<int> blockOutChannels;  // output channels per level, finest first
    int layersPerBlock;                 // resnets per encoder level (the decoder uses one more)
    int normNumGroups;                  // groups of every group normalisation
    int sampleSize;                     // kept; unused by the computation
    bool midBlockAddAttention;          // whether both mid blocks hold a self-attention

    /// 2^(n−1) for n = blockOutChannels.size() in 1 … 63; 1 otherwise.
    int64_t vaeScaleFactor() const;
    /// Twice vaeScaleFactor().
    int64_t latentDivisor() const { return 2 * vaeScaleFactor(); }

    bool operator==(const VAEConfig&) const = default;
};

}  // namespace zimage
