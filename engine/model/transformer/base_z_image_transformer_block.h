#pragma once
// A transformer block of the control model's main stacks: the plain block, plus
// the control hint it adds to its output.

#include <optional>
#include <vector>

#include "engine/model/transformer/z_image_transformer_block.h"

namespace zimage {

/// The children of ZImageTransformerBlock (same paths) and `blockId`, the index of
/// the hint this block adds, absent for blocks that add none.
class BaseZImageTransformerBlock : public ZImageTransformerBlock {
public:
    BaseZImageTransformerBlock(int layerId, int dim, int nHeads, int nKvHeads, float normEps, bool qkNorm,
                               bool modulation, std::optional<int> blockId = std::nullopt);
    std::string typeName() const override { return "BaseZImageTransformerBlock"; }

    /// The block's computation; then, when it has a blockId and hints are given,
    /// hints[blockId] · contextScale is added to the result.
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& attnMask,
                         const std::optional<mx::array>& freqsCis, const std::optional<mx::array>& adalnInput,
                         const std::optional<std::vector<mx::array>>& hints, float contextScale) const;
    using ZImageTransformerBlock::operator();

    std::optional<int> blockId;
};

}  // namespace zimage
