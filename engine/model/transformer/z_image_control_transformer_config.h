#pragma once
// Architecture of the diffusion transformer with its control network.

#include <cstdint>
#include <vector>

namespace zimage {

/// Every field has a default; built without arguments it describes the default model
/// with its control network. The pipelines copy the first thirteen fields from the
/// snapshot's transformer configuration and set the control fields.
struct ZImageControlTransformerConfig {
    int64_t inChannels = 16;                           // latent channels
    int64_t dim = 3840;                                // token width
    int64_t nLayers = 30;                              // main layers
    int64_t nRefinerLayers = 2;                        // noise-refiner and context-refiner blocks each
    int64_t nHeads = 30;                               // attention heads
    int64_t nKVHeads = 30;                             // kept in the blocks; unused by the computation
    float normEps = 1e-5f;                             // eps of every RMS norm
    bool qkNorm = true;                                // query and key RMS norms in attention
    int64_t capFeatDim = 2560;                         // width of the prompt embeddings
    float ropeTheta = 256.0f;                          // rotary base
    float tScale = 1000.0f;                            // timestep multiplier
    std::vector<int64_t> axesDims = {32, 48, 48};      // rotary features per axis (frame, height, width)
    std::vector<int64_t> axesLens = {1024, 512, 512};  // rotary positions per axis
    /// Main layers that receive a hint, in hint order.
    std::vector<int64_t> controlLayersPlaces = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28};
    /// Noise-refiner blocks that receive a refiner hint, in hint order.
    std::vector<int64_t> controlRefinerLayersPlaces = {0, 1};
    int64_t controlInDim = 33;           // channels of the control context
    bool addControlNoiseRefiner = true;  // whether the control network runs at all

    bool operator==(const ZImageControlTransformerConfig&) const = default;
};

}  // namespace zimage
