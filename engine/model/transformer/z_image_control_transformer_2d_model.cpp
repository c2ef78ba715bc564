/*
 * Runs the diffusion transformer with an optional control network beside it. The control context
 * is embedded into its own token stream, which control blocks turn into hints in two stages: first
 * against the image tokens for the noise refiner, then against the joined image and caption tokens
 * for the main layers. Each stage computes its hints before the blocks that consume them run, and
 * a hint's position in its list is the index those blocks were built with. The refined control
 * stream carries over from the first stage to the second.
 */
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"

#include "engine/model/transformer/patch_tokens.h"
#include "engine/model/transformer/transformer_cache_builder.h"
#include "engine/model/transformer/transformer_error.h"
#include "engine/model/transformer/transformer_weights.h"

namespace zimage {

namespace {

namespace names = TransformerCheckpointNames;

// These sizes must agree with patchKey, "2-1", under which the patch embedders are stored.
constexpr int patchSize = 2;
constexpr int fPatchSize = 1;

/// Control blocks in order from the stream c against x: (their hints, the running stream after the last).
std::pair<std::vector<mx::array>, mx::array> runControlBlocks(
    const std::vector<std::shared_ptr<ZImageControlTransformerBlock>>& blocks, mx::array c, const mx::array& x,
    const mx::array& freqs, const mx::array& cond) {
    std::vector<mx::array> hints;
    // Each block appends its hint and hands its output to the next, so block order fixes hint
    // order.
    for (const auto& block : blocks) c = block->advance(c, x, std::nullopt, freqs, cond, hints);
    return {std::move(hints), c};
}

// Inverts the list: places {0, 2, 4} map 4 to 2. A repeated place keeps its last index.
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
    : ZImageTransformerStem(sizesOf(config)),
      controlLayersPlaces(config.controlLayersPlaces),
      controlLayersMapping(placeMapping(config.controlLayersPlaces)),
      controlRefinerLayersPlaces(config.controlRefinerLayersPlaces),
      controlRefinerLayersMapping(placeMapping(config.controlRefinerLayersPlaces)),
      controlInDim(config.controlInDim),
      addControlNoiseRefiner(config.addControlNoiseRefiner),
      configuration_(std::move(config)) {
    // The parameter has been moved into configuration_ by now, so the body reads the member.
    const auto& c = configuration_;
    const int d = static_cast<int>(c.dim), heads = static_cast<int>(c.nHeads), kvHeads = static_cast<int>(c.nKVHeads);
    // A patch holds 2 · 2 · 1 = 4 values per channel, so 33 control channels give 132 inputs.
    const int patchFeatures = patchSize * patchSize * fPatchSize;
    controlAllXEmbedder[patchKey] =
        std::make_shared<kit::nn::Linear>(patchFeatures * static_cast<int>(controlInDim), d, true);

    for (int i = 0; i < c.nRefinerLayers; ++i) {
        // With the flag off, no refiner block gets a hint index.
        auto blockId = addControlNoiseRefiner ? lookup(controlRefinerLayersMapping, i) : std::nullopt;
        noiseRefiner.push_back(
            std::make_shared<BaseZImageTransformerBlock>(i, d, heads, kvHeads, c.normEps, c.qkNorm, true, blockId));
    }
    // Block ids count positions in the places list, not the places themselves, so a non-empty list
    // has a block 0, the one that owns before_proj.
    for (size_t k = 0; k < controlRefinerLayersPlaces.size(); ++k)
        controlNoiseRefiner.push_back(std::make_shared<ZImageControlTransformerBlock>(static_cast<int>(k), d, heads,
                                                                                      kvHeads, c.normEps, c.qkNorm));
    for (int i = 0; i < c.nRefinerLayers; ++i)
        contextRefiner.push_back(
            std::make_shared<ZImageTransformerBlock>(i, d, heads, kvHeads, c.normEps, c.qkNorm, false));
    // With the default places, layer 4 takes hint 2 and layer 5 takes none.
    for (int i = 0; i < c.nLayers; ++i)
        layers.push_back(std::make_shared<BaseZImageTransformerBlock>(i, d, heads, kvHeads, c.normEps, c.qkNorm, true,
                                                                      lookup(controlLayersMapping, i)));
    for (size_t k = 0; k < controlLayersPlaces.size(); ++k)
        controlLayers.push_back(std::make_shared<ZImageControlTransformerBlock>(static_cast<int>(k), d, heads, kvHeads,
                                                                                c.normEps, c.qkNorm));

    registerEmbedders();
    registerModuleDict(names::controlXEmbedders, controlAllXEmbedder);
    registerCaptionEmbedder();
    registerModuleList(names::noiseRefiner, noiseRefiner);
    registerModuleList(names::controlNoiseRefiner, controlNoiseRefiner);
    registerModuleList(names::contextRefiner, contextRefiner);
    registerModuleList(names::layers, layers);
    registerModuleList(names::controlLayers, controlLayers);
}

mx::array ZImageControlTransformer2DModel::forward(const mx::array& latents, const mx::array& timestep,
                                                   const mx::array& promptEmbeds,
                                                   const std::optional<mx::array>& controlContext,
                                                   float controlContextScale) {
    // Without patch layers the result is zeros in the latents' own shape.
    if (!hasPatchLayers()) return mx::zeros_like(latents);

    const TransformerCache& layout = layoutFor(latents, promptEmbeds.shape(1));
    auto x5 = latents.ndim() == 5 ? latents : mx::expand_dims(latents, 2);  // [B, C, F, H, W]
    auto [x, cap, adaln] = embed(x5, mx::reshape(timestep, {-1}), promptEmbeds, layout);

    // Control refiner stage, against the image tokens before the noise refiner.
    const bool controlRuns = controlContext.has_value() && addControlNoiseRefiner;
    // Both stay empty when control does not run, and the noise refiner then receives no hints.
    std::optional<std::vector<mx::array>> refinerHints;
    std::optional<mx::array> refinedControl;
    if (controlRuns) {
        // x must be read before the noise refiner rewrites it; the other order would give the
        // control blocks different tokens.
        auto [hints, refined] = forwardControlRefiner(x, embedControlContext(*controlContext), layout.imgFreqs, adaln);
        refinerHints = std::move(hints);
        refinedControl = refined;
    }

    // Noise refiner (with the refiner hints) and context refiner.
    for (const auto& block : noiseRefiner)
        x = (*block)(x, std::nullopt, layout.imgFreqs, adaln, refinerHints, controlContextScale);
    // Caption tokens are refined without timestep conditioning, hence the empty last argument.
    for (const auto& block : contextRefiner) cap = (*block)(cap, std::nullopt, layout.capFreqs, std::nullopt);

    // Joining along the token axis needs equal batches, so a caption of batch 1 is repeated for
    // the image batch.
    if (cap.shape(0) != x.shape(0)) cap = mx::broadcast_to(cap, {x.shape(0), cap.shape(1), cap.shape(2)});
    auto unified = unify(x, cap);  // [B, imgSeqLen + capSeqLen, d]

    // Control layer stage: the refined control tokens followed by the caption tokens.
    std::optional<std::vector<mx::array>> hints;
    if (controlRuns) {
        if (controlLayers.empty()) throw TransformerError("the control network has no control layers");
        // The token order matches unified, image part first, so both streams can share the unified
        // rotary table and line up position by position.
        auto c = mx::concatenate({*refinedControl, cap}, 1);
        // Only the hints are kept; the last running stream is dropped.
        hints = runControlBlocks(controlLayers, c, unified, layout.unifiedFreqsCis,
                                 mx::astype(adaln, unified.dtype())).first;
    }

    // Main layers, each hinted layer adding its hint.
    for (const auto& block : layers) {
        unified = (*block)(unified, std::nullopt, layout.unifiedFreqsCis, adaln, hints, controlContextScale);
        blockDone(unified);
    }

    return head(unified, adaln, layout);
}

mx::array ZImageControlTransformer2DModel::embedControlContext(const mx::array& controlContext) const {
    auto it = controlAllXEmbedder.find(patchKey);
    if (it == controlAllXEmbedder.end() || !it->second)
        throw TransformerError(std::string("Control embedder not found for key: ") + patchKey);

    // The control context's own sizes give its token grid: the image tokens' when they match.
    const int p = patchSize, q = fPatchSize;
    auto tokens = patchify(controlContext, controlContext.shape(2) / q, controlContext.shape(3) / p,
                           controlContext.shape(4) / p);  // [Bc, count, p·p·q·Cc]
    const int64_t count = tokens.shape(1);
    // Rounds up to a multiple of 32: 1000 tokens leave 8 over and need 24 more. The outer
    // remainder turns 32 into 0 when the count already fits.
    const int64_t pad = (TransformerCacheBuilder::seqMultiOf - count % TransformerCacheBuilder::seqMultiOf) %
                        TransformerCacheBuilder::seqMultiOf;
    auto emb = (*it->second)(appendCopiesOfLastToken(tokens, static_cast<int>(pad)));  // [Bc, count + pad, d]
    // Without a pad token, the embedded copies of the last token stay as the padding.
    if (xPadToken && pad > 0) {
        // The control tokens' padding takes the image pad token.
        auto positions = mx::arange(static_cast<int>(count + pad));
        // True from index count onward: with count 1000 and pad 24, positions 1000 to 1023 are
        // marked in every batch row.
        auto mask =
            mx::broadcast_to(mx::reshape(mx::greater_equal(positions, mx::array(static_cast<int>(count))), {1, -1}),
                             {emb.shape(0), static_cast<int>(count + pad)});
        emb = placePadToken(emb, *xPadToken, mask);
    }
    return emb;
}

std::pair<std::vector<mx::array>, mx::array> ZImageControlTransformer2DModel::forwardControlRefiner(
    const mx::array& noiseStream, const mx::array& controlEmbed, const mx::array& imgFreqs,
    const mx::array& tEmb) const {
    // An empty list would yield no hints and an unrefined stream, so it is refused.
    if (controlNoiseRefiner.empty()) throw TransformerError("the control network has no refiner blocks");
    return runControlBlocks(controlNoiseRefiner, controlEmbed, noiseStream, imgFreqs,
                            mx::astype(tEmb, controlEmbed.dtype()));
}

// Writes straight into the embedder; a tensor the checkpoint lacks leaves the current parameter in
// place.
void ZImageControlTransformer2DModel::loadControlXEmbedderWeights(const Weights& weights) {
    if (auto it = controlAllXEmbedder.find(patchKey); it != controlAllXEmbedder.end() && it->second)
        TransformerWeights::takeLinear(weights, names::controlXEmbedder(), *it->second);
}

}  // namespace zimage
