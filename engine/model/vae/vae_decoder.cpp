/*
 * Turns latents into a picture by walking the levels from coarsest to finest, so the widest
 * channel count comes first. The constructor builds the layers and registers them under their
 * names; the call operator chains them on channels-last arrays and can stop between up blocks when
 * the request is cancelled.
 */
#include "engine/model/vae/vae_decoder.h"

#include "engine/model/vae/vae_encoder.h"
#include "kit/base/cancellation.h"

namespace zimage {

using namespace kit::nn;

VAEDecoder::VAEDecoder(const VAEConfig& config) {
    const std::vector<int> reversed(config.blockOutChannels.rbegin(), config.blockOutChannels.rend());
    const int first = vaeFirstChannels(config), last = vaeLastChannels(config);
    const int levels = static_cast<int>(reversed.size());
    convIn = std::make_shared<Conv2d>(config.latentChannels, last, 3, 1, 1);
    midBlock = std::make_shared<VAEMidBlock>(last, config.normNumGroups, config.midBlockAddAttention);
    for (int i = 0; i < levels; ++i) {
        const int in = i == 0 ? reversed[0] : reversed[i - 1];
        // With {128, 256, 512, 512} the blocks run 512→512, 512→512, 512→256 and 256→128. The last
        // has no up-sampler, so the side doubles three times, matching vaeScaleFactor() = 8.
        upBlocks.push_back(std::make_shared<VAEUpBlock>(in, reversed[i], config.layersPerBlock + 1,
                                                        config.normNumGroups, i < levels - 1));
    }
    convNormOut = std::make_shared<GroupNorm>(config.normNumGroups, first, 1e-6f);
    convOut = std::make_shared<Conv2d>(first, config.outChannels, 3, 1, 1);

    registerModule("conv_in", convIn);
    registerModule("mid_block", midBlock);
    registerModuleList("up_blocks", upBlocks);
    registerModule("conv_norm_out", convNormOut);
    registerModule("conv_out", convOut);
}

mx::array VAEDecoder::operator()(const mx::array& z) const {
    auto h = (*convIn)(z);
    h = (*midBlock)(h);
    // Decoding a large image takes seconds: in a request that can be cancelled,
    // each up block is evaluated on its own and a cancel ends the decoding there.
    const auto stop = kit::currentStopToken();
    for (const auto& block : upBlocks) {
        if (stop.stop_possible()) {
            // MLX builds its graph lazily: without this evaluation the loop would pass every check
            // before the costly work had started.
            mx::eval(h);
            kit::checkCancellation(stop);
        }
        h = (*block)(h);
    }
    return (*convOut)(convNormOut->withSilu(h));
}

}  // namespace zimage
