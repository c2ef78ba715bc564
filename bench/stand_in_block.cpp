/*
 * Runs a transformer block on random weights and counts its work. The constructor builds the
 * projections through randomLinear; the call operator then chains a modulated attention and a
 * modulated gated feed-forward, each added back onto its input. MLX arrays are lazy, so weights()
 * must be evaluated before a timed forward, or drawing the weights would count in the time. The
 * rope argument must match the sequence length and head width, as randomRope lays it out.
 */
#include "bench/stand_in_block.h"

#include <cmath>

#include "kit/nn/activations.h"
#include "kit/nn/attention.h"
#include "kit/nn/quantized_linear.h"

namespace bench {

namespace {

std::shared_ptr<kit::nn::Linear> randomLinear(int in, int out, bool hasBias,
                                              const std::optional<kit::nn::QuantizationSpec>& spec, int seed) {
    auto key = mx::random::key(seed);
    // Uniform values within ±1/√in give an output about a third of the inputs' mean square
    // whatever the width; for 3840 inputs the bound is about 0.016.
    float bound = 1.0f / std::sqrt(float(in));
    if (!spec) {
        auto layer = std::make_shared<kit::nn::Linear>(in, out, hasBias);
        layer->weight = mx::astype(mx::random::uniform(-bound, bound, {out, in}, mx::float32, key), mx::bfloat16);
        if (hasBias) layer->bias = mx::zeros({out}, mx::bfloat16);
        return layer;
    }
    // Random packed words and small scales: the same memory traffic and work as real weights.
    auto layer = std::make_shared<kit::nn::QuantizedLinear>(in, out, hasBias, *spec);
    // The input width must be a multiple of the group size: 3840 / 64 = 60 scales and offsets per
    // row.
    int groups = in / spec->groupSize;
    // Weights are packed into 4-byte words: 3840 inputs at 8 bits take 960 words per row.
    layer->weight = mx::random::bits({out, in * spec->bits / 32}, 4, key);
    // At 8 bits the scale is bound / 128, so codes 0 to 255 decode, as code · scale − bound, to
    // roughly −bound to +bound, the range of the unquantized branch.
    layer->scales = mx::full({out, groups}, bound / float(1 << (spec->bits - 1)), mx::bfloat16);
    layer->biases = mx::full({out, groups}, -bound, mx::bfloat16);
    if (hasBias) layer->bias = mx::zeros({out}, mx::bfloat16);
    return layer;
}

// Interleaved-pair rotation of x [B, L, H, D] by rope [L, D/2, 2].
mx::array rotate(const mx::array& x, const mx::array& rope) {
    auto shape = x.shape();
    auto pairs = mx::reshape(mx::astype(x, mx::float32), {shape[0], shape[1], shape[2], shape[3] / 2, 2});
    // The added axis lines up with the heads, so one angle serves every head and batch entry at a
    // position.
    auto cosA = mx::expand_dims(mx::take(rope, 0, -1), 1);  // [L, 1, D/2]
    auto sinA = mx::expand_dims(mx::take(rope, 1, -1), 1);
    auto re = mx::take(pairs, 0, -1), im = mx::take(pairs, 1, -1);
    auto out = mx::stack({mx::subtract(mx::multiply(re, cosA), mx::multiply(im, sinA)),
                          mx::add(mx::multiply(re, sinA), mx::multiply(im, cosA))},
                         -1);
    // The rotation runs in float32; casting back keeps the attention inputs in the dtype x came
    // with.
    return mx::astype(mx::reshape(out, shape), x.dtype());
}

}  // namespace

// Uses the eight keys seed to seed + 7, so blocks that should differ in every layer need seeds at
// least 8 apart.
StandInBlock::StandInBlock(const BlockShape& s, const std::optional<kit::nn::QuantizationSpec>& q, int seed)
    : shape_(s),
      modulation_(randomLinear(s.conditioning, 4 * s.dim, true, q, seed)),
      toQ_(randomLinear(s.dim, s.dim, false, q, seed + 1)),
      toK_(randomLinear(s.dim, s.dim, false, q, seed + 2)),
      toV_(randomLinear(s.dim, s.dim, false, q, seed + 3)),
      toOut_(randomLinear(s.dim, s.dim, false, q, seed + 4)),
      w1_(randomLinear(s.dim, s.hidden, false, q, seed + 5)),
      w2_(randomLinear(s.hidden, s.dim, false, q, seed + 6)),
      w3_(randomLinear(s.dim, s.hidden, false, q, seed + 7)),
      attentionNorm1_(s.dim),
      attentionNorm2_(s.dim),
      ffnNorm1_(s.dim),
      ffnNorm2_(s.dim),
      normQ_(s.dim / s.heads),
      normK_(s.dim / s.heads) {
    // A float32 norm weight would promote the bfloat16 activations to float32 from there on.
    for (auto* norm : {&attentionNorm1_, &attentionNorm2_, &ffnNorm1_, &ffnNorm2_, &normQ_, &normK_})
        norm->weight = mx::astype(norm->weight, mx::bfloat16);
}

std::vector<mx::array> StandInBlock::weights() const {
    std::vector<mx::array> all;
    for (const auto& layer : {modulation_, toQ_, toK_, toV_, toOut_, w1_, w2_, w3_})
        for (const auto& [path, array] : layer->parameters()) all.push_back(array);
    return all;
}

double StandInBlock::flops(int batch, int length) const {
    double tokens = double(batch) * length, d = shape_.dim, h = shape_.hidden;
    // Four square projections and three feed-forward ones, a multiply and an add per weight: about
    // 354 million operations per token at 3840 and 10240. Modulation is left out; it runs once per
    // batch entry, not per token.
    double projections = 2.0 * tokens * (4 * d * d + 3 * d * h);
    double attention = 4.0 * batch * double(length) * length * d;  // q·kᵀ and p·v over all heads
    return projections + attention;
}

mx::array StandInBlock::operator()(const mx::array& x, const mx::array& c, const mx::array& rope) const {
    const int batch = x.shape(0), length = x.shape(1), headDim = shape_.dim / shape_.heads;
    // Modulation: scale and gate for the attention and the feed-forward, each [B, 1, dim].
    auto mod = mx::split(mx::expand_dims((*modulation_)(c), 1), 4, -1);
    // Typed as bfloat16 so that the sums below are not promoted; a modulation output of zero then
    // means scale 1 and gate 0.
    auto one = mx::array(1.0f, mx::bfloat16);
    auto scaleMsa = mx::add(one, mod[0]), gateMsa = mx::tanh(mod[1]);
    auto scaleMlp = mx::add(one, mod[2]), gateMlp = mx::tanh(mod[3]);

    // Attention.
    auto h = mx::multiply(attentionNorm1_(x), scaleMsa);
    auto heads = [&](const std::shared_ptr<kit::nn::Linear>& proj) {
        return mx::reshape((*proj)(h), {batch, length, shape_.heads, headDim});  // [B, L, heads, headDim]
    };
    // Rotated before the axes are swapped, because rotate expects the length on axis 1. Values
    // carry no position.
    auto q = rotate(normQ_(heads(toQ_)), rope);
    auto k = rotate(normK_(heads(toK_)), rope);
    auto v = heads(toV_);
    auto attn = kit::nn::scaledDotProductAttention(mx::swapaxes(q, 1, 2), mx::swapaxes(k, 1, 2),
                                                   mx::swapaxes(v, 1, 2), 1.0f / std::sqrt(float(headDim)));
    attn = mx::reshape(mx::swapaxes(attn, 1, 2), {batch, length, shape_.dim});
    auto y = mx::add(x, mx::multiply(gateMsa, attentionNorm2_((*toOut_)(attn))));

    // Feed-forward.
    auto f = mx::multiply(ffnNorm1_(y), scaleMlp);
    auto ffn = (*w2_)(mx::multiply(kit::nn::silu((*w1_)(f)), (*w3_)(f)));
    return mx::add(y, mx::multiply(gateMlp, ffnNorm2_(ffn)));
}

mx::array randomRope(int length, int headDim) {
    // The fixed key makes equal arguments give the same table.
    auto angles = mx::random::uniform(0.0f, 6.28f, {length, headDim / 2}, mx::float32, mx::random::key(7));
    return mx::stack({mx::cos(angles), mx::sin(angles)}, -1);
}

}  // namespace bench
