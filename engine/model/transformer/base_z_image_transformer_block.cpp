/*
 * Extends the plain transformer block with an optional scaled hint, added after the base
 * computation has finished.
 */
#include "engine/model/transformer/base_z_image_transformer_block.h"

#include "kit/nn/fused.h"

namespace zimage {

BaseZImageTransformerBlock::BaseZImageTransformerBlock(int layerId, int dim, int nHeads, int nKvHeads, float normEps,
                                                       bool qkNorm, bool modulation, std::optional<int> blockId_)
    : ZImageTransformerBlock(layerId, dim, nHeads, nKvHeads, normEps, qkNorm, modulation), blockId(blockId_) {}

mx::array BaseZImageTransformerBlock::operator()(const mx::array& x, const std::optional<mx::array>& attnMask,
                                                 const std::optional<mx::array>& freqsCis,
                                                 const std::optional<mx::array>& adalnInput,
                                                 const std::optional<std::vector<mx::array>>& hints,
                                                 float contextScale) const {
    // The qualified call selects the base overload, which knows nothing of hints.
    auto out = ZImageTransformerBlock::operator()(x, attnMask, freqsCis, adalnInput);
    // A block without an index, or a call without hints, returns the base output unchanged. The
    // scale takes the output's dtype, since a float32 scalar array would promote a half-precision
    // stream. at() throws when the index lies outside the hints.
    if (blockId && hints) {
        // The hint lands after both residuals: the next block sees output plus hint.
        out = kit::nn::gatedResidual(out, mx::array(contextScale, out.dtype()), hints->at(*blockId));
    }
    return out;
}

}  // namespace zimage
