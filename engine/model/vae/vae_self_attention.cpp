/*
 * Lets each position of a feature map draw on every other one. The normalised map is projected to
 * queries, keys and values, flattened to a sequence for the attention, then folded back and added
 * to the input.
 */
#include "engine/model/vae/vae_self_attention.h"

#include <cmath>

#include "kit/nn/attention.h"

namespace zimage {

using namespace kit::nn;

VAESelfAttention::VAESelfAttention(int channels, int normGroups)
    : groupNorm(std::make_shared<GroupNorm>(normGroups, channels, 1e-5f)),
      toQ(std::make_shared<Linear>(channels, channels)),
      toK(std::make_shared<Linear>(channels, channels)),
      toV(std::make_shared<Linear>(channels, channels)),
      toOut{std::make_shared<Linear>(channels, channels)} {
    registerModule("group_norm", groupNorm);
    registerModule("to_q", toQ);
    registerModule("to_k", toK);
    registerModule("to_v", toV);
    registerModuleList("to_out", toOut);
}

mx::array VAESelfAttention::operator()(const mx::array& x) const {
    // The four shape reads below need exactly these axes.
    if (x.ndim() != 4) throw std::invalid_argument("VAESelfAttention: input must be [B, H, W, C]");
    const int b = x.shape(0), h = x.shape(1), w = x.shape(2), c = x.shape(3);
    auto n = (*groupNorm)(x);
    // [B, 1, H·W, C]: one head over every position, row by row.
    auto heads = [&](const Linear& proj) { return mx::reshape(proj(n), {b, 1, h * w, c}); };
    auto q = heads(*toQ), k = heads(*toK), v = heads(*toV);
    // The usual 1/√d scaling, with d = c because there is one head: 512 channels give about 0.044.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c));
    auto o = scaledDotProductAttention(q, k, v, scale);
    // The same row-by-row order as in the flattening puts each result back at its own position.
    o = (*toOut[0])(mx::reshape(o, {b, h, w, c}));
    return mx::add(x, o);
}

}  // namespace zimage
