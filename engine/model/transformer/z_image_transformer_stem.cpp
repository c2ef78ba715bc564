/*
 * Carries a transformer pass around its blocks: it embeds timestep, caption and image latents,
 * joins the two token streams, and turns the image part of the result back into latents. A derived
 * class calls layoutFor() first, since embed() and head() take their token counts from that
 * layout. The loaders write into layers that are already built and skip missing patch layers.
 */
#include "engine/model/transformer/z_image_transformer_stem.h"

#include "engine/model/transformer/patch_tokens.h"
#include "engine/model/transformer/transformer_cache_builder.h"
#include "engine/model/transformer/transformer_weights.h"
#include "engine/model/transformer/z_image_transformer_block.h"

namespace zimage {

namespace names = TransformerCheckpointNames;
using TransformerWeights::take;
using TransformerWeights::takeLinear;

// The timestep embedder's output width comes from adalnWidth(), the same function that sizes the
// modulation input of the blocks, so the two agree: 128 for dim 128, 256 for dim 1024.
ZImageTransformerStem::ZImageTransformerStem(const Sizes& s)
    : tEmbedder(std::make_shared<ZImageTimestepEmbedder>(ZImageTransformerBlock::adalnWidth(int(s.dim)), 1024)),
      capEmbedNorm(std::make_shared<kit::nn::RMSNorm>(int(s.capFeatDim), s.normEps)),
      capEmbedLinear(std::make_shared<kit::nn::Linear>(int(s.capFeatDim), int(s.dim), true)),
      ropeEmbedder(s.ropeTheta, s.axesDims, s.axesLens),
      inChannels_(s.inChannels),
      tScale_(s.tScale) {
    int dim = int(s.dim);
    int patchFeatures = 4 * int(s.inChannels);  // a 2 × 2 patch of one frame
    // With 16 channels a patch has 4 · 16 = 64 values, the input width here and the output width
    // of the final layer, which lets unpatchify() restore the channels.
    allXEmbedder[patchKey] = std::make_shared<kit::nn::Linear>(patchFeatures, dim, true);
    allFinalLayer[patchKey] = std::make_shared<ZImageFinalLayer>(dim, patchFeatures);
}

// Kept apart from the caption registration so that a derived class can register its own blocks
// between the two.
void ZImageTransformerStem::registerEmbedders() {
    registerModule(names::timestepEmbedder, tEmbedder);
    registerModuleDict(names::xEmbedders, allXEmbedder);
    registerModuleDict(names::finalLayers, allFinalLayer);
}

void ZImageTransformerStem::registerCaptionEmbedder() {
    registerModule(names::captionNormModule, capEmbedNorm);
    registerModule(names::captionLinearModule, capEmbedLinear);
}

// A key that maps to an empty pointer counts as missing, just like an absent key.
bool ZImageTransformerStem::hasPatchLayers() const {
    auto xEmbedder = allXEmbedder.find(patchKey);
    auto finalLayer = allFinalLayer.find(patchKey);
    return xEmbedder != allXEmbedder.end() && xEmbedder->second && finalLayer != allFinalLayer.end() &&
           finalLayer->second;
}

const TransformerCache& ZImageTransformerStem::layoutFor(const mx::array& latents, int capOriLen) {
    // The frame axis shifts height and width by one. Shapes [1, 16, 64, 48] and [1, 16, 1, 64, 48]
    // both give batch 1, height 64, width 48 and one frame, hence the same key.
    bool hasFrames = latents.ndim() == 5;
    return TransformerCacheBuilder::memoised(cache, cacheKey,
                                             TransformerCacheKey{.batch = latents.shape(0),
                                                                 .height = latents.shape(hasFrames ? 3 : 2),
                                                                 .width = latents.shape(hasFrames ? 4 : 3),
                                                                 .frames = hasFrames ? latents.shape(2) : 1,
                                                                 .capOriLen = capOriLen},
                                             ropeEmbedder);
}

ZImageTransformerStem::Streams ZImageTransformerStem::embed(const mx::array& latents, const mx::array& timestep,
                                                            const mx::array& promptEmbeds,
                                                            const TransformerCache& layout) const {
    // Timestep conditioning: [N, min(dim, 256)].
    auto tEmb = (*tEmbedder)(mx::multiply(timestep, mx::array(tScale_)));

    // Caption stream: pad with copies of the last real row, then embed.
    auto caption = appendCopiesOfLastToken(promptEmbeds, int(layout.capPad));  // [B, capSeqLen, capFeatDim]
    auto cap = (*capEmbedLinear)((*capEmbedNorm)(caption));                    // [B, capSeqLen, dim]
    // The pad token has dim features, so it can only go in after the linear. Without a token or a
    // mask, the embedded copies of the last row stay.
    if (capPadToken && layout.capPadMask) cap = placePadToken(cap, *capPadToken, *layout.capPadMask);

    // Image stream: patch tokens, padded with copies of the last real token, then embedded.
    auto tokens = patchify(latents, int(layout.fTokens), int(layout.hTokens), int(layout.wTokens));  // [B, n, 4·C]
    tokens = appendCopiesOfLastToken(tokens, int(layout.imgPad));  // [B, imgSeqLen, 4·C]
    auto x = (*allXEmbedder.at(patchKey))(tokens);                 // [B, imgSeqLen, dim]
    // Keeps the conditioning in the image stream's dtype, whatever type the timestep arrived in.
    auto adaln = mx::astype(tEmb, x.dtype());
    if (xPadToken && layout.imgPadMask) x = placePadToken(x, *xPadToken, *layout.imgPadMask);
    return {.image = x, .caption = cap, .adaln = adaln};
}

mx::array ZImageTransformerStem::unify(const mx::array& image, mx::array caption) {
    // A single caption can serve a whole batch: [1, 32, dim] becomes [2, 32, dim] for two images,
    // as concatenation needs equal batch sizes.
    if (caption.shape(0) != image.shape(0))
        caption = mx::broadcast_to(caption, {image.shape(0), caption.shape(1), caption.shape(2)});
    return mx::concatenate({image, caption}, 1);
}

mx::array ZImageTransformerStem::head(const mx::array& unified, const mx::array& adaln,
                                      const TransformerCache& layout) const {
    int imageTokens = int(layout.imageTokens);
    // Image tokens come first in the sequence, so one slice from 0 drops both image padding and
    // caption. With 1000 real image tokens, 24 pads and 64 caption tokens, 1000 of 1088 remain.
    auto y = mx::slice(unified, {0, 0, 0}, {unified.shape(0), imageTokens, unified.shape(2)});
    y = (*allFinalLayer.at(patchKey))(y, adaln);  // [B, imageTokens, 4·inChannels]
    y = unpatchify(y, int(layout.fTokens), int(layout.hTokens), int(layout.wTokens),
                   int(inChannels_));  // [B, C, F, H, W]
    // An integer index removes the frame axis as well as selecting frame 0.
    return mx::take(y, 0, 2);
}

void ZImageTransformerStem::loadCapEmbedderWeights(const Weights& weights) {
    take(weights, std::string(names::captionNorm) + ".weight", capEmbedNorm->weight);
    takeLinear(weights, names::captionLinear, *capEmbedLinear);
}

void ZImageTransformerStem::loadXEmbedderWeights(const Weights& weights, [[maybe_unused]] int groupSize,
                                                 [[maybe_unused]] int bits) {
    auto it = allXEmbedder.find(patchKey);
    // A missing embedder is skipped silently; hasPatchLayers() is what later reports it to the
    // forward pass.
    if (it == allXEmbedder.end() || !it->second) return;
    takeLinear(weights, names::xEmbedder(), *it->second);
}

void ZImageTransformerStem::loadFinalLayerWeights(const Weights& weights, [[maybe_unused]] int groupSize,
                                                  [[maybe_unused]] int bits) {
    auto it = allFinalLayer.find(patchKey);
    if (it == allFinalLayer.end() || !it->second) return;
    auto base = names::finalLayer() + ".";
    takeLinear(weights, base + names::finalLinear, *it->second->linear);
    takeLinear(weights, base + names::finalModulation, *it->second->adaLNModulation->linear);
}

void ZImageTransformerStem::loadStemWeights(const Weights& weights, int groupSize, int bits) {
    loadCapEmbedderWeights(weights);
    loadXEmbedderWeights(weights, groupSize, bits);
    loadFinalLayerWeights(weights, groupSize, bits);
    // An absent name becomes nullopt, which setPadTokens() reads as keep, so loading a map without
    // pad tokens does not erase those set earlier.
    auto find = [&weights](const char* name) -> std::optional<mx::array> {
        auto it = weights.find(name);
        return it == weights.end() ? std::nullopt : std::optional<mx::array>(it->second);
    };
    setPadTokens(find(names::xPadToken), find(names::capPadToken));
}

mx::array ZImageTransformerStem::normalizePadToken(mx::array x) {
    while (x.ndim() >= 2) x = mx::take(x, 0, 0);
    return x;
}

void ZImageTransformerStem::setPadTokens(const std::optional<mx::array>& xPad, const std::optional<mx::array>& capPad) {
    if (xPad) xPadToken = TransformerWeights::padTokenVector(*xPad);
    if (capPad) capPadToken = TransformerWeights::padTokenVector(*capPad);
}

// Key and layout are dropped together so that no key is left describing a layout that is gone. The
// rotary tables in ropeEmbedder stay.
void ZImageTransformerStem::clearCache() {
    cache.reset();
    cacheKey.reset();
}

void ZImageTransformerStem::blockDone(const mx::array& x) const {
    if (!afterEachBlock) return;
    // MLX builds its graph lazily, so without this the callback would run before the block's work
    // was done. With no callback the early return leaves the graph whole.
    mx::eval(x);
    afterEachBlock();
}

}  // namespace zimage
