#pragma once
// A block of the control network: a modulated transformer block that leaves a hint
// for the main layers and passes the running control stream on, either stacked
// behind the hints of the blocks so far or with the hints kept in a list.

#include <memory>
#include <vector>

#include "engine/model/transformer/z_image_transformer_block.h"

namespace zimage {

/// The children of a modulated ZImageTransformerBlock plus "after_proj" (linear
/// dim → dim with bias) and, in the block with blockId 0 only, "before_proj".
class ZImageControlTransformerBlock : public ZImageTransformerBlock {
public:
    ZImageControlTransformerBlock(int blockId, int dim, int nHeads, int nKvHeads, float normEps, bool qkNorm);
    std::string typeName() const override { return "ZImageControlTransformerBlock"; }

    /// Block k of a stage. For k = 0, c is the control stream [1 or B, L, dim] and
    /// becomes before_proj(c) + x; later blocks take c stacked [k + 1, B, L, dim]
    /// and ignore x. Returns [k + 2, B, L, dim]: the hints of blocks 0 … k, then the
    /// block's output (the running control stream).
    mx::array operator()(const mx::array& c, const mx::array& x, const std::optional<mx::array>& attnMask,
                         const std::optional<mx::array>& freqsCis, const std::optional<mx::array>& adalnInput) const;

    /// The same block with the hints kept apart: takes the running control stream
    /// (for k = 0 the control tokens, which become before_proj(c) + x), appends its
    /// hint to `hints` and returns its output, the next running stream. No earlier
    /// hint is copied, as restacking them block after block would.
    mx::array advance(const mx::array& stream, const mx::array& x, const std::optional<mx::array>& attnMask,
                      const std::optional<mx::array>& freqsCis, const std::optional<mx::array>& adalnInput,
                      std::vector<mx::array>& hints) const;

    /// Sets before_proj (if present) and after_proj to zeros: every hint becomes zero.
    void zeroInitializeProjections();

    int blockId;
    std::shared_ptr<kit::nn::Linear> beforeProj;  // "before_proj", block 0 only
    std::shared_ptr<kit::nn::Linear> afterProj;   // "after_proj"
};

}  // namespace zimage
