#pragma once
// Latents to patch tokens and back (patch 2 × 2, frame patch 1), and the padding
// of token streams, shared by the transformers.

#include <mlx/mlx.h>

namespace zimage {

namespace mx = mlx::core;

/// latents [B, C, fTokens, 2·hTokens, 2·wTokens] → [B, fTokens·hTokens·wTokens, 4·C]:
/// tokens in frame, row, column order; features by patch row, patch column, then channel.
mx::array patchify(const mx::array& latents, int fTokens, int hTokens, int wTokens);

/// tokens [B, fTokens·hTokens·wTokens, 4·channels] → [B, channels, fTokens, 2·hTokens, 2·wTokens].
mx::array unpatchify(const mx::array& tokens, int fTokens, int hTokens, int wTokens, int channels);

/// x [B, L, F] with its last token appended `count` more times: [B, L + count, F].
mx::array appendCopiesOfLastToken(const mx::array& x, int count);

/// x [B, L, dim] with padToken [dim] at every position where padMask [B, L] is true.
mx::array placePadToken(const mx::array& x, const mx::array& padToken, const mx::array& padMask);

}  // namespace zimage
