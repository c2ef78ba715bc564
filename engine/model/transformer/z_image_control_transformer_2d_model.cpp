#include "engine/model/transformer/z_image_control_transformer_2d_model.h"

#include "engine/model/transformer/patch_tokens.h"
#include "engine/model/transformer/transformer_cache_builder.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/model/transformer/transformer_error.h"
#include "engine/model/transformer/transformer_weights.h"

namespace zimage {

namespace {

constexpr int patchSize = 2;
constexpr int fPatchSize = 1;

std::string patchKey(int p, int q) { return std::to_string(p) + "-" + std::to_string(q); }

/// Slices 0 … n − 2 of a stacked control output (the hints), and slice n − 1 (the control stream).
std::pair<std::vector<mx::array>, mx::array> splitStack(const mx::array& stacked) {
    const int n = stacked.shape(0);
    std::vector<mx::array> hints;
    for (int i = 0; i + 1 < n; ++i) hints.push_back(mx::take(stacked, i, 0));
    return {hints, mx::take(stacked, n - 1, 0)};
}

std::map<int64_t, int> placeMapping(const std::vector<int64_t>& places) {
    std::map<int64_t, int> mapping;
    for (size_t i = 0; i < places.size(); ++i) mapping[places[i]] = static_cast<int>(i);
    return mapping;
}

std::optional<int> lookup(const std::map<int64_t, int>& mapping, int64_t place) {
    auto it = mapping.find(place);
    return it == mapping.end() ? std::nullopt : std::optional<int>(it->second);
}

}  // namespace

ZImageControlTransformer2DModel::ZImageControlTransformer2DModel(ZImageControlTransformerConfig config)
    : controlLayersPlaces(config.controlLayersPlaces),
      controlLayersMapping(placeMapping(config.controlLayersPlaces)),
      controlRefinerLayersPlaces(config.controlRefinerLayersPlaces),
      controlRefinerLayersMapping(placeMapping(config.controlRefinerLayersPlaces)),
      controlInDim(config.controlInDim),
      addControlNoiseRefiner(config.addControlNoiseRefiner),
      ropeEmbedder(config.ropeTheta, config.axesDims, config.axesLens),
      configuration_(std::move(config)) {
    const auto& c = configuration_;
    const int d = static_cast<int>(c.dim), heads = static_cast<int>(c.nHeads), kvHeads = static_cast<int>(c.nKVHeads);
    const int patchFeatures = patchSize * patchSize * fPatchSize;
    const std::string key = patchKey(patchSize, fPatchSize);

    tEmbedder = std::make_shared<ZImageTimestepEmbedder>(ZImageTransformerBlock::adalnWidth(d), 1024, 256);
    allXEmbedder[key] = std::make_shared<kit::nn::Linear>(patchFeatures * static_cast<int>(c.inChannels), d, true);
    allFinalLayer[key] = std::make_shared<ZImageFinalLayer>(d, patchFeatures * static_cast<int>(c.inChannels));
    controlAllXEmbedder[key] = std::make_shared<kit::nn::Linear>(patchFeatures * static_cast<int>(controlInDim), d, true);
    capEmbedNorm = std::make_shared<kit::nn::RMSNorm>(static_cast<int>(c.capFeatDim), c.normEps);
    capEmbedLinear = std::make_shared<kit::nn::Linear>(static_cast<int>(c.capFeatDim), d, true);

    for (int i = 0; i < c.nRefinerLayers; ++i) {
        auto blockId = addControlNoiseRefiner ? lookup(controlRefinerLayersMapping, i) : std::nullopt;
        noiseRefiner.push_back(
            std::make_shared<BaseZImageTransformerBlock>(i, d, heads, kvHeads, c.normEps, c.qkNorm, true, blockId));
    }
    for (size_t k = 0; k < controlRefinerLayersPlaces.size(); ++k)
        controlNoiseRefiner.push_back(std::make_shared<ZImageControlTransformerBlock>(static_cast<int>(k), d, heads,
                                                                                      kvHeads, c.normEps, c.qkNorm));
    for (int i = 0; i < c.nRefinerLayers; ++i)
        contextRefiner.push_back(std::make_shared<ZImageTransformerBlock>(i, d, heads, kvHeads, c.normEps, c.qkNorm, false));
    for (int i = 0; i < c.nLayers; ++i)
        layers.push_back(std::make_shared<BaseZImageTransformerBlock>(i, d, heads, kvHeads, c.normEps, c.qkNorm, true,
                                                                      lookup(controlLayersMapping, i)));
    for (size_t k = 0; k < controlLayersPlaces.size(); ++k)
        controlLayers.push_back(std::make_shared<ZImageControlTransformerBlock>(static_cast<int>(k), d, heads, kvHeads,
                                                                                c.normEps, c.qkNorm));

    registerModule("t_embedder", tEmbedder);
    registerModuleDict("all_x_embedder", allXEmbedder);
    registerModuleDict("all_final_layer", allFinalLayer);
    registerModuleDict("control_all_x_embedder", controlAllXEmbedder);
    registerModule("capEmbedNorm", capEmbedNorm);
    registerModule("capEmbedLinear", capEmbedLinear);
    registerModuleList("noise_refiner", noiseRefiner);
    registerModuleList("control_noise_refiner", controlNoiseRefiner);
    registerModuleList("context_refiner", contextRefiner);
    registerModuleList("layers", layers);
    registerModuleList("control_layers", controlLayers);
}

mx::array ZImageControlTransformer2DModel::forward(const mx::array& latents, const mx::array& timestep,
                                                   const mx::array& promptEmbeds,
                                                   const std::optional<mx::array>& controlContext,
                                                   float controlContextScale) {
    const bool fiveD = latents.ndim() == 5;
    const int64_t batch = latents.shape(0);
    const int64_t frames = fiveD ? latents.shape(2) : 1;
    const int64_t height = latents.shape(fiveD ? 3 : 2), width = latents.shape(fiveD ? 4 : 3);
    const int64_t capLen = promptEmbeds.shape(1);

    const std::string key = patchKey(patchSize, fPatchSize);
    auto xEmbedderIt = allXEmbedder.find(key);
    auto finalLayerIt = allFinalLayer.find(key);
    if (xEmbedderIt == allXEmbedder.end() || !xEmbedderIt->second || finalLayerIt == allFinalLayer.end() ||
        !finalLayerIt->second)
        return mx::zeros_like(latents);

    // Sequence layout, memoised per shape.
    const TransformerCache& layout = TransformerCacheBuilder::memoised(
        cache, cacheKey, TransformerCacheKey{batch, height, width, frames, capLen}, ropeEmbedder);
    auto x5 = fiveD ? latents : mx::expand_dims(latents, 2);  // [B, C, F, H, W]

    // Timestep conditioning.
    auto tEmb = (*tEmbedder)(mx::multiply(mx::reshape(timestep, {-1}), mx::array(configuration_.tScale)));

    // Caption tokens: pad with the last prompt token, embed, then the caption pad token.
    auto cap = appendCopiesOfLastToken(promptEmbeds, static_cast<int>(layout.capPad));
    cap = (*capEmbedLinear)((*capEmbedNorm)(cap));  // [B, capSeqLen, d]
    if (capPadToken && layout.capPadMask) cap = placePadToken(cap, *capPadToken, *layout.capPadMask);

    // Image tokens: 2 × 2 patches, padded with the last patch, embedded, then the image pad token.
    const int fT = static_cast<int>(layout.fTokens), hT = static_cast<int>(layout.hTokens),
              wT = static_cast<int>(layout.wTokens);
    auto x = appendCopiesOfLastToken(patchify(x5, fT, hT, wT), static_cast<int>(layout.imgPad));
    x = (*xEmbedderIt->second)(x);  // [B, imgSeqLen, d]
    auto adaln = mx::astype(tEmb, x.dtype());
    if (xPadToken && layout.imgPadMask) x = placePadToken(x, *xPadToken, *layout.imgPadMask);

    // Control refiner stage, against the image tokens before the noise refiner.
    const bool controlRuns = controlContext.has_value() && addControlNoiseRefiner;
    std::optional<std::vector<mx::array>> refinerHints;
    std::optional<mx::array> refinedControl;
    if (controlRuns) {
        auto [controlEmbed, count] = embedControlContext(*controlContext, adaln, patchSize, fPatchSize);
        auto [hints, refined] = forwardControlRefiner(x, controlEmbed, layout.imgFreqs, adaln);
        refinerHints = std::move(hints);
        refinedControl = refined;
    }

    // Noise refiner (with the refiner hints) and context refiner.
    for (const auto& block : noiseRefiner)
        x = (*block)(x, std::nullopt, layout.imgFreqs, adaln, refinerHints, controlContextScale);
    for (const auto& block : contextRefiner) cap = (*block)(cap, std::nullopt, layout.capFreqs, std::nullopt);

    if (cap.shape(0) != x.shape(0)) cap = mx::broadcast_to(cap, {x.shape(0), cap.shape(1), cap.shape(2)});
    auto unified = mx::concatenate({x, cap}, 1);  // [B, imgSeqLen + capSeqLen, d]

    // Control layer stage: the refined control tokens followed by the caption tokens.
    std::optional<std::vector<mx::array>> hints;
    if (controlRuns) {
        if (controlLayers.empty()) throw TransformerError("the control network has no control layers");
        auto c = mx::concatenate({*refinedControl, cap}, 1);
        auto cond = mx::astype(adaln, unified.dtype());
        for (const auto& block : controlLayers) c = (*block)(c, unified, std::nullopt, layout.unifiedFreqsCis, cond);
        hints = splitStack(c).first;
    }

    // Main layers, each hinted layer adding its hint.
    for (const auto& block : layers)
        unified = (*block)(unified, std::nullopt, layout.unifiedFreqsCis, adaln, hints, controlContextScale);

    // Final layer on the real image tokens, then back to latent patches.
    const int b = static_cast<int>(batch), imageTokens = static_cast<int>(layout.imageTokens);
    const int d = unified.shape(2);
    auto y = mx::slice(unified, {0, 0, 0}, {b, imageTokens, d});
    y = (*finalLayerIt->second)(y, adaln);  // [B, imageTokens, 4·inChannels]
    y = unpatchify(y, fT, hT, wT, static_cast<int>(configuration_.inChannels));  // [B, C, F, H, W]
    return mx::take(y, 0, 2);  // frame 0: [B, C, H, W]
}

std::pair<mx::array, int64_t> ZImageControlTransformer2DModel::embedControlContext(const mx::array& controlContext,
                                                                                   const mx::array& /*tEmb*/,
                                                                                   int p, int q) const {
    const std::string key = patchKey(p, q);
    auto it = controlAllXEmbedder.find(key);
    if (it == controlAllXEmbedder.end() || !it->second)
        throw TransformerError("Control embedder not found for key: " + key);

    // The control context's own sizes give its token grid: the image tokens' when they match.
    auto tokens = patchify(controlContext, controlContext.shape(2) / q, controlContext.shape(3) / p,
                           controlContext.shape(4) / p);  // [Bc, count, p·p·q·Cc]
    const int64_t count = tokens.shape(1);
    const int64_t pad = (TransformerCacheBuilder::seqMultiOf - count % TransformerCacheBuilder::seqMultiOf) %
                        TransformerCacheBuilder::seqMultiOf;
    auto emb = (*it->second)(appendCopiesOfLastToken(tokens, static_cast<int>(pad)));  // [Bc, count + pad, d]
    if (xPadToken && pad > 0) {
        // The control tokens' padding takes the image pad token.
        auto positions = mx::arange(static_cast<int>(count + pad));
        auto mask = mx::broadcast_to(mx::reshape(mx::greater_equal(positions, mx::array(static_cast<int>(count))),
                                                 {1, -1}),
                                     {emb.shape(0), static_cast<int>(count + pad)});
        emb = placePadToken(emb, *xPadToken, mask);
    }
    return {emb, count};
}

std::pair<std::vector<mx::array>, mx::array> ZImageControlTransformer2DModel::forwardControlRefiner(
    const mx::array& noiseStream, const mx::array& controlEmbed, const mx::array& imgFreqs,
    const mx::array& tEmb) const {
    if (controlNoiseRefiner.empty()) throw TransformerError("the control network has no refiner blocks");
    auto cond = mx::astype(tEmb, controlEmbed.dtype());
    auto c = controlEmbed;
    for (const auto& block : controlNoiseRefiner) c = (*block)(c, noiseStream, std::nullopt, imgFreqs, cond);
    return splitStack(c);
}

void ZImageControlTransformer2DModel::loadCapEmbedderWeights(const Weights& weights) {
    TransformerWeights::take(weights, "cap_embedder.0.weight", capEmbedNorm->weight);
    TransformerWeights::takeLinear(weights, "cap_embedder.1", *capEmbedLinear);
}

void ZImageControlTransformer2DModel::loadXEmbedderWeights(const Weights& weights, int, int) {
    if (auto it = allXEmbedder.find("2-1"); it != allXEmbedder.end() && it->second)
        TransformerWeights::takeLinear(weights, "all_x_embedder.2-1", *it->second);
}

void ZImageControlTransformer2DModel::loadControlXEmbedderWeights(const Weights& weights) {
    if (auto it = controlAllXEmbedder.find("2-1"); it != controlAllXEmbedder.end() && it->second)
        TransformerWeights::takeLinear(weights, "control_all_x_embedder.2-1", *it->second);
}

void ZImageControlTransformer2DModel::loadFinalLayerWeights(const Weights& weights, int, int) {
    if (auto it = allFinalLayer.find("2-1"); it != allFinalLayer.end() && it->second) {
        TransformerWeights::takeLinear(weights, "all_final_layer.2-1.linear", *it->second->linear);
        TransformerWeights::takeLinear(weights, "all_final_layer.2-1.adaLN_modulation.1", *it->second->adaLNModulation->linear);
    }
}

void ZImageControlTransformer2DModel::setPadTokens(const std::optional<mx::array>& xPad,
                                                   const std::optional<mx::array>& capPad) {
    if (xPad) xPadToken = TransformerWeights::padTokenVector(*xPad);
    if (capPad) capPadToken = TransformerWeights::padTokenVector(*capPad);
}

void ZImageControlTransformer2DModel::clearCache() {
    cache.reset();
    cacheKey.reset();
}

}  // namespace zimage
