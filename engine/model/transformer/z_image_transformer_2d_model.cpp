#include "engine/model/transformer/z_image_transformer_2d_model.h"

#include <algorithm>

#include "engine/model/transformer/patch_tokens.h"
#include "engine/model/transformer/transformer_cache_builder.h"
#include "engine/model/transformer/transformer_weights.h"

namespace zimage {

using TransformerWeights::take;
using TransformerWeights::takeLinear;

namespace {

ZImageTransformer2DModel::Blocks makeBlocks(const ZImageTransformerConfig& c, int64_t count, bool modulation) {
    ZImageTransformer2DModel::Blocks blocks;
    for (int64_t i = 0; i < count; ++i)
        blocks.push_back(std::make_shared<ZImageTransformerBlock>(int(i), int(c.dim), int(c.nHeads), int(c.nKVHeads),
                                                                  c.normEps, c.qkNorm, modulation));
    return blocks;
}

}  // namespace

ZImageTransformer2DModel::ZImageTransformer2DModel(ZImageTransformerConfig config)
    : tEmbedder(std::make_shared<ZImageTimestepEmbedder>(ZImageTransformerBlock::adalnWidth(int(config.dim)), 1024)),
      noiseRefiner(makeBlocks(config, config.nRefinerLayers, true)),
      contextRefiner(makeBlocks(config, config.nRefinerLayers, false)),
      layers(makeBlocks(config, config.nLayers, true)),
      capEmbedNorm(std::make_shared<kit::nn::RMSNorm>(int(config.capFeatDim), config.normEps)),
      capEmbedLinear(std::make_shared<kit::nn::Linear>(int(config.capFeatDim), int(config.dim), true)),
      ropeEmbedder(config.ropeTheta, config.axesDims, config.axesLens),
      configuration_(std::move(config)) {
    int dim = int(configuration_.dim);
    int patchFeatures = 4 * int(configuration_.inChannels);
    allXEmbedder[patchKey] = std::make_shared<kit::nn::Linear>(patchFeatures, dim, true);
    allFinalLayer[patchKey] = std::make_shared<ZImageFinalLayer>(dim, patchFeatures);

    registerModule("t_embedder", tEmbedder);
    registerModuleDict("all_x_embedder", allXEmbedder);
    registerModuleDict("all_final_layer", allFinalLayer);
    registerModuleList("noise_refiner", noiseRefiner);
    registerModuleList("context_refiner", contextRefiner);
    registerModuleList("layers", layers);
    registerModule("capEmbedNorm", capEmbedNorm);
    registerModule("capEmbedLinear", capEmbedLinear);
}

mx::array ZImageTransformer2DModel::forward(const mx::array& latents, const mx::array& timestep,
                                            const mx::array& promptEmbeds) {
    bool hasFrames = latents.ndim() == 5;
    int batch = latents.shape(0);
    int frames = hasFrames ? latents.shape(2) : 1;
    int height = latents.shape(hasFrames ? 3 : 2);
    int width = latents.shape(hasFrames ? 4 : 3);

    auto xEmbedder = allXEmbedder.find(patchKey);
    auto finalLayer = allFinalLayer.find(patchKey);
    if (xEmbedder == allXEmbedder.end() || !xEmbedder->second || finalLayer == allFinalLayer.end() ||
        !finalLayer->second)
        return mx::zeros(latents.shape(), latents.dtype());

    int capOriLen = promptEmbeds.shape(1);
    const auto& layout = TransformerCacheBuilder::memoised(
        cache, cacheKey,
        TransformerCacheKey{.batch = batch, .height = height, .width = width, .frames = frames, .capOriLen = capOriLen},
        ropeEmbedder);
    int fTokens = int(layout.fTokens), hTokens = int(layout.hTokens), wTokens = int(layout.wTokens);
    auto x5 = hasFrames ? latents : mx::expand_dims(latents, 2);  // [B, C, F, H, W]

    // Timestep conditioning: [N, min(dim, 256)].
    auto t = mx::multiply(timestep, mx::array(configuration_.tScale));
    auto tEmb = (*tEmbedder)(t);

    // Caption stream: pad with copies of the last real row, then embed.
    auto caption = appendCopiesOfLastToken(promptEmbeds, int(layout.capPad));  // [B, capSeqLen, capFeatDim]
    auto cap = (*capEmbedLinear)((*capEmbedNorm)(caption));                    // [B, capSeqLen, dim]
    if (capPadToken && layout.capPadMask) cap = placePadToken(cap, *capPadToken, *layout.capPadMask);

    // Image stream: patch tokens, padded with copies of the last real token, then embedded.
    auto tokens = patchify(x5, fTokens, hTokens, wTokens);            // [B, imageTokens, 4·C]
    tokens = appendCopiesOfLastToken(tokens, int(layout.imgPad));      // [B, imgSeqLen, 4·C]
    auto x = (*xEmbedder->second)(tokens);                             // [B, imgSeqLen, dim]
    auto adaln = mx::astype(tEmb, x.dtype());
    if (xPadToken && layout.imgPadMask) x = placePadToken(x, *xPadToken, *layout.imgPadMask);

    // Refiners: the image stream with modulation, the caption stream without.
    for (const auto& block : noiseRefiner) x = (*block)(x, std::nullopt, layout.imgFreqs, adaln);
    for (const auto& block : contextRefiner) cap = (*block)(cap, std::nullopt, layout.capFreqs);

    // Main stack over image tokens followed by caption tokens.
    if (cap.shape(0) != x.shape(0)) cap = mx::broadcast_to(cap, {x.shape(0), cap.shape(1), cap.shape(2)});
    auto unified = mx::concatenate({x, cap}, 1);  // [B, imgSeqLen + capSeqLen, dim]
    for (const auto& block : layers) unified = (*block)(unified, std::nullopt, layout.unifiedFreqsCis, adaln);

    // Output head over the real image tokens, back to latent layout.
    int imageTokens = int(layout.imageTokens);
    auto y = mx::slice(unified, {0, 0, 0}, {unified.shape(0), imageTokens, unified.shape(2)});
    y = (*finalLayer->second)(y, adaln);  // [B, imageTokens, 4·inChannels]
    y = unpatchify(y, fTokens, hTokens, wTokens, int(configuration_.inChannels));  // [B, C, F, H, W]
    return mx::take(y, 0, 2);
}

void ZImageTransformer2DModel::loadCapEmbedderWeights(const Weights& weights) {
    take(weights, "cap_embedder.0.weight", capEmbedNorm->weight);
    takeLinear(weights, "cap_embedder.1", *capEmbedLinear);
}

void ZImageTransformer2DModel::loadXEmbedderWeights(const Weights& weights, int /*groupSize*/, int /*bits*/) {
    auto it = allXEmbedder.find(patchKey);
    if (it == allXEmbedder.end() || !it->second) return;
    takeLinear(weights, std::string("all_x_embedder.") + patchKey, *it->second);
}

void ZImageTransformer2DModel::loadFinalLayerWeights(const Weights& weights, int /*groupSize*/, int /*bits*/) {
    auto it = allFinalLayer.find(patchKey);
    if (it == allFinalLayer.end() || !it->second) return;
    auto base = std::string("all_final_layer.") + patchKey;
    takeLinear(weights, base + ".linear", *it->second->linear);
    takeLinear(weights, base + ".adaLN_modulation.1", *it->second->adaLNModulation->linear);
}

mx::array ZImageTransformer2DModel::normalizePadToken(mx::array x) {
    while (x.ndim() >= 2) x = mx::take(x, 0, 0);
    return x;
}

void ZImageTransformer2DModel::setPadTokens(const std::optional<mx::array>& xPad,
                                            const std::optional<mx::array>& capPad) {
    if (xPad) xPadToken = TransformerWeights::padTokenVector(*xPad);
    if (capPad) capPadToken = TransformerWeights::padTokenVector(*capPad);
}

void ZImageTransformer2DModel::clearCache() {
    cache.reset();
    cacheKey.reset();
}

}  // namespace zimage
