/*
 * Decodes latents into an image-shaped array with random weights. The constructor assembles the
 * layers from small helpers, the convolutions drawing their keys from one shared counter. The call
 * operator passes channels-last data through the middle block and the up blocks, with run()
 * applying each residual. The weights are lazy, so evaluate weights() before timing a decode.
 */
#include "bench/stand_in_vae.h"

#include <cmath>

#include "kit/nn/activations.h"
#include "kit/nn/attention.h"

namespace bench {

namespace {

// Advances with each convolution built, so no two share a key, and a second decoder in the same
// process gets different weights.
int nextSeed = 100;

std::shared_ptr<kit::nn::Conv2d> conv(int in, int out, int kernel) {
    // Padding of half the kernel keeps height and width for odd kernels: 3 pads by 1, 1 by 0.
    auto layer = std::make_shared<kit::nn::Conv2d>(in, out, kernel, 1, kernel / 2);
    // Scaled by the inputs per output value: 512 channels and a 3×3 kernel give 4608, a bound of
    // about 0.0147.
    float bound = 1.0f / std::sqrt(float(in * kernel * kernel));
    layer->weight = mx::astype(mx::random::uniform(-bound, bound, {out, kernel, kernel, in}, mx::float32,
                                                   mx::random::key(nextSeed++)),
                               mx::bfloat16);
    layer->bias = mx::zeros({out}, mx::bfloat16);
    return layer;
}

std::shared_ptr<kit::nn::Linear> linear(int dims) {
    auto layer = std::make_shared<kit::nn::Linear>(dims, dims);
    layer->weight = mx::astype(layer->weight, mx::bfloat16);
    layer->bias = mx::zeros({dims}, mx::bfloat16);
    return layer;
}

std::shared_ptr<kit::nn::GroupNorm> groupNorm(int channels) {
    return std::make_shared<kit::nn::GroupNorm>(32, channels, 1e-6f);
}

}  // namespace

StandInDecoder::Residual StandInDecoder::residual(int in, int out) {
    Residual r{groupNorm(in), groupNorm(out), conv(in, out, 3), conv(out, out, 3), nullptr};
    // The sum in run() needs equal widths, so a 1×1 convolution adapts the input only where they
    // differ.
    if (in != out) r.shortcut = conv(in, out, 1);
    return r;
}

StandInDecoder::StandInDecoder()
    : convIn_(conv(16, 512, 3)),
      convOut_(conv(128, 3, 3)),
      mid1_(residual(512, 512)),
      mid2_(residual(512, 512)),
      attentionNorm_(groupNorm(512)),
      outNorm_(groupNorm(128)),
      toQ_(linear(512)),
      toK_(linear(512)),
      toV_(linear(512)),
      toOut_(linear(512)) {
    int channels = 512;
    for (int out : {512, 512, 256, 128}) {
        Up up;
        // Only the first residual changes the width: 512→256 in the third block and 256→128 in the
        // fourth, the two that get a shortcut.
        for (int i = 0; i < 3; ++i) up.residuals.push_back(residual(i == 0 ? channels : out, out));
        if (out != 128) up.upsample = conv(out, out, 3);
        ups_.push_back(std::move(up));
        channels = out;
    }
}

std::vector<mx::array> StandInDecoder::weights() const {
    std::vector<mx::array> all;
    auto add = [&](const kit::nn::Module& m) {
        for (const auto& [path, array] : m.parameters()) all.push_back(array);
    };
    auto addResidual = [&](const Residual& r) {
        add(*r.norm1), add(*r.norm2), add(*r.conv1), add(*r.conv2);
        if (r.shortcut) add(*r.shortcut);
    };
    add(*convIn_), add(*convOut_), add(*attentionNorm_), add(*outNorm_);
    add(*toQ_), add(*toK_), add(*toV_), add(*toOut_);
    addResidual(mid1_), addResidual(mid2_);
    for (const auto& up : ups_) {
        for (const auto& r : up.residuals) addResidual(r);
        if (up.upsample) add(*up.upsample);
    }
    return all;
}

mx::array StandInDecoder::run(const Residual& r, const mx::array& x) const {
    auto h = (*r.conv1)(kit::nn::silu((*r.norm1)(x)));
    h = (*r.conv2)(kit::nn::silu((*r.norm2)(h)));
    return mx::add(r.shortcut ? (*r.shortcut)(x) : x, h);
}

mx::array StandInDecoder::operator()(const mx::array& latents) const {
    auto x = (*convIn_)(mx::astype(latents, mx::bfloat16));  // [B, h, w, 512]

    // Middle: residual, attention over all positions as one head, residual.
    x = run(mid1_, x);
    auto shape = x.shape();
    // Positions become the sequence, so attention work grows with the square of the area: a 64×64
    // latent gives 4096 positions.
    auto h = mx::reshape((*attentionNorm_)(x), {shape[0], 1, shape[1] * shape[2], shape[3]});  // [B, 1, hw, C]
    auto attn = kit::nn::scaledDotProductAttention((*toQ_)(h), (*toK_)(h), (*toV_)(h), 1.0f / std::sqrt(512.0f));
    x = mx::add(x, mx::reshape((*toOut_)(attn), shape));
    x = run(mid2_, x);

    // Up blocks, ×2 after each but the last.
    for (const auto& up : ups_) {
        for (const auto& r : up.residuals) x = run(r, x);
        // Three doublings make the factor of 8: a side of 64 becomes 128, 256, then 512.
        if (up.upsample) x = (*up.upsample)(kit::nn::upsampleNearest(x, 2));
    }
    return (*convOut_)(kit::nn::silu((*outNorm_)(x)));  // [B, 8h, 8w, 3]
}

}  // namespace bench
