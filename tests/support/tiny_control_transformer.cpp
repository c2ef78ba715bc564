/*
 * Builds a small control transformer whose parameters are moved off their initial values, and
 * tells control-network paths from the rest. The base configuration supplies the sizes; the
 * builder copies them into the control configuration, adds the control settings and then shifts
 * each parameter by random noise. The seed has to be set before any of that, because the noise
 * comes from MLX's global generator.
 */
#include "tests/support/tiny_control_transformer.h"

namespace quorvane::testing {

namespace mx = mlx::core;

zimage::ZImageTransformerConfig tinyControlBaseConfig() {
    // The three axesDims add up to 8 + 12 + 12 = 32, the width of one head (dim 64 / nHeads 2).
    // Change one of these values and the others must follow.
    return zimage::ZImageTransformerConfig{.inChannels = 4,
                                           .dim = 64,
                                           .nLayers = 4,
                                           .nRefinerLayers = 2,
                                           .nHeads = 2,
                                           .nKVHeads = 2,
                                           .normEps = 1e-5f,
                                           .qkNorm = true,
                                           .capFeatDim = 24,
                                           .ropeTheta = 256.0f,
                                           .tScale = 1000.0f,
                                           .axesDims = {8, 12, 12},
                                           .axesLens = {64, 16, 16}};
}

std::shared_ptr<zimage::ZImageControlTransformer2DModel> tinyControlTransformer(uint64_t seed) {
    const auto b = tinyControlBaseConfig();
    // Resets MLX's global generator, which the keyless normal() calls below draw from. Random
    // draws a caller makes afterwards continue from this seed too.
    mx::random::seed(seed);
    auto model = std::make_shared<zimage::ZImageControlTransformer2DModel>(
        zimage::ZImageControlTransformerConfig{.inChannels = b.inChannels,
                                               .dim = b.dim,
                                               .nLayers = b.nLayers,
                                               .nRefinerLayers = b.nRefinerLayers,
                                               .nHeads = b.nHeads,
                                               .nKVHeads = b.nKVHeads,
                                               .normEps = b.normEps,
                                               .qkNorm = b.qkNorm,
                                               .capFeatDim = b.capFeatDim,
                                               .ropeTheta = b.ropeTheta,
                                               .tScale = b.tScale,
                                               .axesDims = b.axesDims,
                                               .axesLens = b.axesLens,
                                               .controlLayersPlaces = {0, 2},
                                               .controlRefinerLayersPlaces = {0, 1},
                                               .controlInDim = 5,
                                               .addControlNoiseRefiner = true});
    std::map<std::string, mx::array> perturbed;
    // New value = old value + 0.3 * normal. With a draw of 1.5, a bias of 0 becomes 0.45 and a
    // norm weight of 1 becomes 1.45, so a weight that starts at zero cannot hide the path behind
    // it. The draws follow the order of parameters().
    for (auto& [path, p] : model->parameters())
        perturbed.emplace(path, mx::add(p, mx::multiply(mx::array(0.3f), mx::random::normal(p.shape()))));
    model->update(perturbed);
    return model;
}

bool isControlNetworkPath(const std::string& path) {
    for (const char* prefix : {"control_all_x_embedder", "control_noise_refiner", "control_layers"}) {
        const std::string p = prefix;
        // The prefix must end at a path boundary: "control_layers" and "control_layers.0" match,
        // "control_layers_x" does not. rfind with position 0 tests only the start of the path.
        if (path.rfind(p, 0) == 0 && (path.size() == p.size() || path[p.size()] == '.')) return true;
    }
    return false;
}

}  // namespace quorvane::testing
