/*
 * Moves latents into token order and back by reshaping and transposing, and extends or overwrites
 * token streams for padding.
 */
#include "engine/model/transformer/patch_tokens.h"

namespace zimage {

// A 4 × 6 latent with 16 channels and one frame gives 2 × 3 = 6 tokens of 64 features. Odd heights
// or widths fail in the reshape.
mx::array patchify(const mx::array& latents, int fTokens, int hTokens, int wTokens) {
    int batch = latents.shape(0);
    int channels = latents.shape(1);
    auto x = mx::reshape(latents, {batch, channels, fTokens, 1, hTokens, 2, wTokens, 2});
    x = mx::transpose(x, {0, 2, 4, 6, 3, 5, 7, 1});  // [B, fTokens, hTokens, wTokens, 1, 2, 2, C]
    return mx::reshape(x, {batch, fTokens * hTokens * wTokens, 4 * channels});
}

// The transpose is the exact inverse of the one in patchify, so the two orders must change
// together.
mx::array unpatchify(const mx::array& tokens, int fTokens, int hTokens, int wTokens, int channels) {
    int batch = tokens.shape(0);
    auto x = mx::reshape(tokens, {batch, fTokens, hTokens, wTokens, 1, 2, 2, channels});
    x = mx::transpose(x, {0, 7, 1, 4, 2, 5, 3, 6});  // [B, C, fTokens, 1, hTokens, 2, wTokens, 2]
    return mx::reshape(x, {batch, channels, fTokens, 2 * hTokens, 2 * wTokens});
}

// Needs at least one token when count is positive.
mx::array appendCopiesOfLastToken(const mx::array& x, int count) {
    if (count < 1) return x;
    int length = x.shape(1);
    auto last = mx::slice(x, {0, length - 1, 0}, {x.shape(0), length, x.shape(2)});  // [B, 1, F]
    auto copies = mx::broadcast_to(last, {x.shape(0), count, x.shape(2)});
    return mx::concatenate({x, copies}, 1);
}

// The mask gains a feature axis so that one choice covers a token's whole vector.
mx::array placePadToken(const mx::array& x, const mx::array& padToken, const mx::array& padMask) {
    auto token = mx::reshape(padToken, {1, 1, -1});
    return mx::where(mx::expand_dims(padMask, -1), token, x);
}

}  // namespace zimage
