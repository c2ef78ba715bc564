#include "engine/model/transformer/transformer_cache_builder.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/model/transformer/transformer_error.h"

namespace zimage::TransformerCacheBuilder {

namespace {

/// (−n) mod seqMultiOf: the low five bits of the negated length.
int64_t paddingFor(int64_t n) { return (-n) & (seqMultiOf - 1); }

mx::array column(const mx::array& firstAxis) {
    auto zeros = mx::zeros_like(firstAxis);
    return mx::stack({firstAxis, zeros, zeros}, -1);  // [n, 3]
}

/// mask [1, real + pad] broadcast to [batch, real + pad], true at the padding.
mx::array padMask(int64_t batch, int64_t real, int64_t pad) {
    auto mask = mx::concatenate({mx::zeros({int(real)}, mx::bool_), mx::ones({int(pad)}, mx::bool_)});
    return mx::broadcast_to(mx::reshape(mask, {1, int(real + pad)}), {int(batch), int(real + pad)});
}

void checkLayout(int64_t batch, int64_t fTokens, int64_t hTokens, int64_t wTokens, int64_t capOriLen, int64_t capSeqLen,
                 const ZImageRopeEmbedder& rope) {
    if (batch < 1 || capOriLen < 1 || fTokens < 1 || hTokens < 1 || wTokens < 1)
        throw TransformerError(
            fmt::format("transformer layout: batch {}, caption of {} tokens and {}×{}×{} image "
                        "tokens; each must be at least 1",
                        batch, capOriLen, fTokens, hTokens, wTokens));
    if (rope.axesLens.size() != 3)
        throw TransformerError(
            fmt::format("transformer layout: rotary embedder has {} axes, expected 3", rope.axesLens.size()));
    const auto& lens = rope.axesLens;
    // The largest first-axis position is capSeqLen + fTokens (the last frame).
    int64_t lastFramePosition = capSeqLen + fTokens;
    if (lastFramePosition >= lens[0] || hTokens > lens[1] || wTokens > lens[2] ||
        lastFramePosition > std::numeric_limits<int32_t>::max())
        throw TransformerError(fmt::format(
            "transformer layout: a caption of {} tokens with {} frame(s) of {}×{} tokens needs rotary positions "
            "{}, {}, {}, beyond the tables' lengths {}, {}, {}",
            capSeqLen, fTokens, hTokens, wTokens, lastFramePosition + 1, hTokens, wTokens, lens[0], lens[1], lens[2]));
}

}  // namespace

int64_t captionCapacity(const std::vector<int64_t>& axesLens) {
    if (axesLens.size() != 3) return std::numeric_limits<int64_t>::max();
    // capSeqLen + 1 (the one frame) must be below axesLens[0], capSeqLen a multiple of 32.
    return std::max<int64_t>(0, (axesLens[0] - 2) / seqMultiOf * seqMultiOf);
}

TransformerCache build(int64_t batch, int64_t height, int64_t width, int64_t frames, int64_t capOriLen,
                       int64_t patchSize, int64_t fPatchSize, ZImageRopeEmbedder& ropeEmbedder) {
    if (patchSize < 1 || fPatchSize < 1)
        throw TransformerError(
            fmt::format("transformer layout: patch sizes {} and {} must be positive", patchSize, fPatchSize));
    TransformerCache layout{
        .capFreqs = mx::array(0.0f), .imgFreqs = mx::array(0.0f), .unifiedFreqsCis = mx::array(0.0f)};

    // Caption: padded to a multiple of 32, positions 1 … capSeqLen on the first axis.
    layout.capPad = paddingFor(capOriLen);
    layout.capSeqLen = capOriLen + layout.capPad;

    // Image grid.
    layout.fTokens = frames / fPatchSize;
    layout.hTokens = height / patchSize;
    layout.wTokens = width / patchSize;
    checkLayout(batch, layout.fTokens, layout.hTokens, layout.wTokens, capOriLen, layout.capSeqLen, ropeEmbedder);
    layout.imageTokens = layout.fTokens * layout.hTokens * layout.wTokens;
    layout.imgPad = paddingFor(layout.imageTokens);
    layout.imgSeqLen = layout.imageTokens + layout.imgPad;

    auto capIds = column(mx::arange(1, int(layout.capSeqLen) + 1, mx::int32));  // [capSeqLen, 3]
    layout.capFreqs = ropeEmbedder(capIds);
    if (layout.capPad > 0) layout.capPadMask = padMask(batch, capOriLen, layout.capPad);

    // Image ids in frame, row, column order: (capSeqLen + 1 + f, h, w).
    int f = int(layout.fTokens), h = int(layout.hTokens), w = int(layout.wTokens);
    auto fIds = mx::reshape(mx::arange(int(layout.capSeqLen) + 1, int(layout.capSeqLen) + 1 + f, mx::int32), {f, 1, 1});
    auto hIds = mx::reshape(mx::arange(0, h, mx::int32), {1, h, 1});
    auto wIds = mx::reshape(mx::arange(0, w, mx::int32), {1, 1, w});
    mx::Shape grid{f, h, w};
    auto imageIds = mx::reshape(
        mx::stack({mx::broadcast_to(fIds, grid), mx::broadcast_to(hIds, grid), mx::broadcast_to(wIds, grid)}, -1),
        {int(layout.imageTokens), 3});
    // Every image padding token sits at (0, 0, 0): the published weights were
    // trained so, and padding tokens take part in attention, so other ids would
    // change the real tokens' output.
    if (layout.imgPad > 0) imageIds = mx::concatenate({imageIds, mx::zeros({int(layout.imgPad), 3}, mx::int32)}, 0);
    layout.imgFreqs = ropeEmbedder(imageIds);
    if (layout.imgPad > 0) layout.imgPadMask = padMask(batch, layout.imageTokens, layout.imgPad);

    layout.unifiedFreqsCis = mx::concatenate({layout.imgFreqs, layout.capFreqs}, 0);
    return layout;
}

const TransformerCache& memoised(std::optional<TransformerCache>& cache, std::optional<TransformerCacheKey>& cacheKey,
                                 const TransformerCacheKey& key, ZImageRopeEmbedder& ropeEmbedder) {
    if (cache && cacheKey && *cacheKey == key) return *cache;
    cache = build(key.batch, key.height, key.width, key.frames, key.capOriLen, 2, 1, ropeEmbedder);
    cacheKey = key;
    return *cache;
}

}  // namespace zimage::TransformerCacheBuilder
