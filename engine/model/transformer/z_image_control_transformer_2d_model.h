#pragma once
// The diffusion transformer with its control network: a control context (guide
// latents, inpainting mask and source latents) becomes hints added to chosen blocks.

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/model/transformer/base_z_image_transformer_block.h"
#include "engine/model/transformer/z_image_control_transformer_block.h"
#include "engine/model/transformer/z_image_control_transformer_config.h"
#include "engine/model/transformer/z_image_transformer_block.h"
#include "engine/model/transformer/z_image_transformer_stem.h"

namespace zimage {

/// Module tree: "t_embedder", "all_x_embedder.2-1", "all_final_layer.2-1",
/// "control_all_x_embedder.2-1", "capEmbedNorm", "capEmbedLinear", "noise_refiner",
/// "control_noise_refiner", "context_refiner", "layers", "control_layers".
/// Without a control context it computes what the plain transformer computes.
class ZImageControlTransformer2DModel : public ZImageTransformerStem {
public:
    /// Fresh parameters, no pad tokens, no cache. Throws TransformerError for a
    /// configuration whose rotary axes do not match.
    explicit ZImageControlTransformer2DModel(ZImageControlTransformerConfig configuration);
    std::string typeName() const override { return "ZImageControlTransformer2DModel"; }

    /// latents [B, inChannels, H, W] or [B, inChannels, F, H, W]; timestep, one value
    /// shared by the batch; promptEmbeds [B, capLen, capFeatDim]; controlContext
    /// [1, controlInDim, F, H, W] with the latents' frames and size. Hints are scaled
    /// by controlContextScale. Returns [B, inChannels, H, W].
    mx::array forward(const mx::array& latents, const mx::array& timestep, const mx::array& promptEmbeds,
                      const std::optional<mx::array>& controlContext = std::nullopt, float controlContextScale = 1.0f);

    /// "control_all_x_embedder.2-1.weight" and ".bias" when present; the others are skipped.
    void loadControlXEmbedderWeights(const Weights& weights);

    const ZImageControlTransformerConfig& configuration() const { return configuration_; }

    std::vector<int64_t> controlLayersPlaces;
    std::map<int64_t, int> controlLayersMapping;  // place → its index in controlLayersPlaces
    std::vector<int64_t> controlRefinerLayersPlaces;
    std::map<int64_t, int> controlRefinerLayersMapping;
    int64_t controlInDim;
    bool addControlNoiseRefiner;

    std::map<std::string, std::shared_ptr<kit::nn::Linear>> controlAllXEmbedder;      // "control_all_x_embedder"
    std::vector<std::shared_ptr<BaseZImageTransformerBlock>> noiseRefiner;            // "noise_refiner"
    std::vector<std::shared_ptr<ZImageControlTransformerBlock>> controlNoiseRefiner;  // "control_noise_refiner"
    std::vector<std::shared_ptr<ZImageTransformerBlock>> contextRefiner;              // "context_refiner"
    std::vector<std::shared_ptr<BaseZImageTransformerBlock>> layers;                  // "layers"
    std::vector<std::shared_ptr<ZImageControlTransformerBlock>> controlLayers;        // "control_layers"

private:
    /// Control context [Bc, controlInDim, F, H, W] → control tokens [Bc, padded length, dim].
    /// Padding repeats the last token, then takes the image pad token when one is set.
    mx::array embedControlContext(const mx::array& controlContext) const;
    /// Runs the control refiner blocks on the control tokens against the image tokens:
    /// (the refiner hints, the refined control stream).
    std::pair<std::vector<mx::array>, mx::array> forwardControlRefiner(const mx::array& noiseStream,
                                                                       const mx::array& controlEmbed,
                                                                       const mx::array& imgFreqs,
                                                                       const mx::array& tEmb) const;

    ZImageControlTransformerConfig configuration_;
};

}  // namespace zimage
