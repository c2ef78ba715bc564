/*
 * Turns the number of levels into the picture-to-latent side ratio; four levels give 8.
 */
#include "engine/model/vae/vae_config.h"

namespace zimage {

int64_t VAEConfig::vaeScaleFactor() const {
    const auto n = blockOutChannels.size();
    if (n == 0 || n >= 64) return 1;
    return int64_t{1} << (n - 1);
}

}  // namespace zimage
