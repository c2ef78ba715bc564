/*
 * Runs one control block in two forms that share advance: the call operator unpacks a stack of
 * hints and running stream, runs the block and restacks, while advance appends to the caller's
 * hint list. Block 0 starts a stage by adding x to the projected control tokens; later blocks
 * continue from the stream alone.
 */
#include "engine/model/transformer/z_image_control_transformer_block.h"

#include "engine/model/transformer/transformer_error.h"

namespace zimage {

ZImageControlTransformerBlock::ZImageControlTransformerBlock(int blockId_, int dim, int nHeads, int nKvHeads,
                                                             float normEps, bool qkNorm)
    : ZImageTransformerBlock(blockId_, dim, nHeads, nKvHeads, normEps, qkNorm, true),
      blockId(blockId_),
      afterProj(std::make_shared<kit::nn::Linear>(dim, dim, true)) {
    if (blockId == 0) beforeProj = std::make_shared<kit::nn::Linear>(dim, dim, true);
    registerModule("before_proj", beforeProj);
    registerModule("after_proj", afterProj);
}

mx::array ZImageControlTransformerBlock::operator()(const mx::array& c, const mx::array& x,
                                                    const std::optional<mx::array>& attnMask,
                                                    const std::optional<mx::array>& freqsCis,
                                                    const std::optional<mx::array>& adalnInput) const {
    std::vector<mx::array> outputs;
    mx::array stream = c;
    if (blockId != 0) {
        // The stream is the last row: block 2 receives 3 rows, with hints in rows 0 and 1 and the
        // stream in row 2.
        const int k = c.shape(0) - 1;
        for (int i = 0; i < k; ++i) outputs.push_back(mx::take(c, i, 0));
        stream = mx::take(c, k, 0);
    }
    auto out = advance(stream, x, attnMask, freqsCis, adalnInput, outputs);  // appends the block's hint
    // The output must come last, since the next block reads its stream from there.
    outputs.push_back(out);
    return mx::stack(outputs, 0);
}

mx::array ZImageControlTransformerBlock::advance(const mx::array& stream, const mx::array& x,
                                                 const std::optional<mx::array>& attnMask,
                                                 const std::optional<mx::array>& freqsCis,
                                                 const std::optional<mx::array>& adalnInput,
                                                 std::vector<mx::array>& hints) const {
    mx::array input = stream;
    if (blockId == 0) {
        if (!beforeProj) throw TransformerError("beforeProj must be initialized for blockId == 0");
        // The control tokens (batch 1) broadcast against the stream's batch.
        input = mx::add((*beforeProj)(stream), x);
    }
    auto out = ZImageTransformerBlock::operator()(input, attnMask, freqsCis, adalnInput);
    // Only the hint is projected; the next block continues from the unprojected output.
    hints.push_back((*afterProj)(out));
    return out;
}

// With before_proj at zero, block 0's input is x alone, so the control tokens have no effect.
void ZImageControlTransformerBlock::zeroInitializeProjections() {
    for (auto* proj : {beforeProj.get(), afterProj.get()}) {
        // Blocks other than 0 have no beforeProj.
        if (!proj) continue;
        proj->weight = mx::zeros_like(proj->weight);
        if (proj->bias) proj->bias = mx::zeros_like(*proj->bias);
    }
}

}  // namespace zimage
