#pragma once
// Builds the token layout of a transformer pass.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/model/transformer/transformer_cache.h"
#include "engine/model/transformer/z_image_rope_embedder.h"

namespace zimage::TransformerCacheBuilder {

/// Both the caption and the image tokens are padded to a multiple of this.
inline constexpr int64_t seqMultiOf = 32;

/// The layout for latents [batch, C, frames, height, width] and a caption of
/// capOriLen tokens. Caption token i has the position (i + 1, 0, 0); image token
/// (f, h, w) has (capSeqLen + 1 + f, h, w); every image padding token has (0, 0, 0).
/// Throws TransformerError when a size is not positive or a position would fall
/// outside the rotary embedder's tables.
TransformerCache build(int64_t batch, int64_t height, int64_t width, int64_t frames, int64_t capOriLen,
                       int64_t patchSize, int64_t fPatchSize, ZImageRopeEmbedder& ropeEmbedder);

/// The most caption tokens a single-frame pass can take with rotary tables of
/// `axesLens`: the padded caption and the frame's position must stay below the
/// first table's length. No limit when the tables are not three.
int64_t captionCapacity(const std::vector<int64_t>& axesLens);

/// The memoisation rule of the transformers: returns `cache` when `cacheKey`
/// equals `key`, else builds the layout (patch size 2, frame patch size 1) and
/// stores it with its key first.
const TransformerCache& memoised(std::optional<TransformerCache>& cache, std::optional<TransformerCacheKey>& cacheKey,
                                 const TransformerCacheKey& key, ZImageRopeEmbedder& ropeEmbedder);

}  // namespace zimage::TransformerCacheBuilder
