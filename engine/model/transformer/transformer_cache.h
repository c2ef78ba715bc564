#pragma once
// The shape-dependent token layout of a transformer pass: padding, masks and
// rotary tables, kept across denoising steps of one size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <mlx/mlx.h>

namespace zimage {

namespace mx = mlx::core;

/// The shape a layout was built for.
struct TransformerCacheKey {
    int64_t batch = 0;      // latent batch size
    int64_t height = 0;     // latent height
    int64_t width = 0;      // latent width
    int64_t frames = 1;     // latent frames
    int64_t capOriLen = 0;  // caption length before padding

    bool operator==(const TransformerCacheKey&) const = default;
};

/// The layout of one shape. Image tokens come first in the unified stream.
struct TransformerCache {
    mx::array capFreqs;                  // [capSeqLen, R, 2] float32
    std::optional<mx::array> capPadMask{}; // [B, capSeqLen] bool, true at padding; absent when capPad is 0
    int64_t capSeqLen = 0;
    int64_t capPad = 0;
    mx::array imgFreqs;                  // [imgSeqLen, R, 2] float32
    std::optional<mx::array> imgPadMask{}; // [B, imgSeqLen] bool; absent when imgPad is 0
    int64_t imgSeqLen = 0;
    int64_t imgPad = 0;
    int64_t imageTokens = 0;
    mx::array unifiedFreqsCis;           // [imgSeqLen + capSeqLen, R, 2] float32
    int64_t fTokens = 0;
    int64_t hTokens = 0;
    int64_t wTokens = 0;
};

}  // namespace zimage

template <>
struct std::hash<zimage::TransformerCacheKey> {
    size_t operator()(const zimage::TransformerCacheKey& k) const noexcept {
        size_t h = 0;
        for (int64_t v : {k.batch, k.height, k.width, k.frames, k.capOriLen})
            h = h * 1000003u ^ std::hash<int64_t>{}(v);
        return h;
    }
};
