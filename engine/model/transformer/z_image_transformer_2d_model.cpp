/*
 * Runs the full denoising network: the stem embeds the inputs, image and caption tokens are
 * refined separately, and the main blocks then process both as one sequence before the head
 * rebuilds latents. One layout supplies the rotary tables of all three stages, so its joint table
 * has to follow the image-then-caption order of unify().
 */
#include "engine/model/transformer/z_image_transformer_2d_model.h"

namespace zimage {

namespace {

ZImageTransformer2DModel::Blocks makeBlocks(const ZImageTransformerConfig& c, int64_t count, bool modulation) {
    ZImageTransformer2DModel::Blocks blocks;
    // A count of zero gives an empty list, and the loop over it in forward() then leaves its
    // stream unchanged.
    for (int64_t i = 0; i < count; ++i)
        blocks.push_back(std::make_shared<ZImageTransformerBlock>(int(i), int(c.dim), int(c.nHeads), int(c.nKVHeads),
                                                                  c.normEps, c.qkNorm, modulation));
    return blocks;
}

}  // namespace

// config is moved last, after the base and the block lists have read it; this relies on
// configuration_ being declared after the lists.
ZImageTransformer2DModel::ZImageTransformer2DModel(ZImageTransformerConfig config)
    : ZImageTransformerStem(sizesOf(config)),
      noiseRefiner(makeBlocks(config, config.nRefinerLayers, true)),
      contextRefiner(makeBlocks(config, config.nRefinerLayers, false)),
      layers(makeBlocks(config, config.nLayers, true)),
      configuration_(std::move(config)) {
    namespace names = TransformerCheckpointNames;
    registerEmbedders();
    registerModuleList(names::noiseRefiner, noiseRefiner);
    registerModuleList(names::contextRefiner, contextRefiner);
    registerModuleList(names::layers, layers);
    registerCaptionEmbedder();
}

mx::array ZImageTransformer2DModel::forward(const mx::array& latents, const mx::array& timestep,
                                            const mx::array& promptEmbeds) {
    // Tested before embed() and head(), whose at() lookups would throw without these layers.
    if (!hasPatchLayers()) return mx::zeros(latents.shape(), latents.dtype());

    const auto& layout = layoutFor(latents, promptEmbeds.shape(1));
    auto x5 = latents.ndim() == 5 ? latents : mx::expand_dims(latents, 2);  // [B, C, F, H, W]
    auto [x, cap, adaln] = embed(x5, timestep, promptEmbeds, layout);

    // Refiners: the image stream with modulation, the caption stream without.
    for (const auto& block : noiseRefiner) x = (*block)(x, std::nullopt, layout.imgFreqs, adaln);
    for (const auto& block : contextRefiner) cap = (*block)(cap, std::nullopt, layout.capFreqs);

    // Main stack over image tokens followed by caption tokens.
    auto unified = unify(x, cap);  // [B, imgSeqLen + capSeqLen, dim]
    for (const auto& block : layers) {
        unified = (*block)(unified, std::nullopt, layout.unifiedFreqsCis, adaln);
        // Forces evaluation only while a callback is set; the refiners have no stop point of their
        // own and are computed along with the first main block.
        blockDone(unified);
    }

    return head(unified, adaln, layout);
}

}  // namespace zimage
