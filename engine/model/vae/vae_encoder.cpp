/*
 * Compresses a picture into the parameters of its latent distribution. The input convolution sets
 * the first channel count, the down blocks widen the channels and shrink the map, and the mid
 * block works at the coarsest size before the output layers. The two channel helpers also serve
 * the decoder, which keeps both ends of the autoencoder in agreement.
 */
#include "engine/model/vae/vae_encoder.h"


namespace zimage {

using namespace kit::nn;

int vaeFirstChannels(const VAEConfig& config) {
    return config.blockOutChannels.empty() ? 128 : config.blockOutChannels.front();
}

int vaeLastChannels(const VAEConfig& config) {
    return config.blockOutChannels.empty() ? 512 : config.blockOutChannels.back();
}

VAEEncoder::VAEEncoder(const VAEConfig& config) {
    const auto& channels = config.blockOutChannels;
    const int first = vaeFirstChannels(config), last = vaeLastChannels(config);
    const int levels = static_cast<int>(channels.size());
    convIn = std::make_shared<Conv2d>(config.inChannels, first, 3, 1, 1);
    for (int i = 0; i < levels; ++i) {
        const int in = i == 0 ? channels[0] : channels[i - 1];
        // With {128, 256, 512, 512} the blocks run 128→128, 128→256, 256→512 and 512→512. The last
        // one does not halve, so four levels halve the side three times.
        downBlocks.push_back(std::make_shared<VAEDownBlock>(in, channels[i], config.layersPerBlock,
                                                            config.normNumGroups, i < levels - 1));
    }
    midBlock = std::make_shared<VAEMidBlock>(last, config.normNumGroups, config.midBlockAddAttention);
    convNormOut = std::make_shared<GroupNorm>(config.normNumGroups, last, 1e-6f);
    convOut = std::make_shared<Conv2d>(last, 2 * config.latentChannels, 3, 1, 1);

    registerModule("conv_in", convIn);
    registerModuleList("down_blocks", downBlocks);
    registerModule("mid_block", midBlock);
    registerModule("conv_norm_out", convNormOut);
    registerModule("conv_out", convOut);
}

mx::array VAEEncoder::operator()(const mx::array& x) const {
    auto h = (*convIn)(x);
    // Each halving rounds down, so a side of 100 becomes 50, 25 and then 12.
    for (const auto& block : downBlocks) h = (*block)(h);
    h = (*midBlock)(h);
    return (*convOut)(convNormOut->withSilu(h));
}

}  // namespace zimage
