#pragma once
// A stand-in for one full-width block of the diffusion transformer, built from the
// layer kit, with the real block's layers and shapes: adaptive-norm modulation
// (conditioning 256 → 4·dim), RMS norms, query/key/value/output projections
// dim → dim, RMS norms over the head width on queries and keys, a rotary rotation,
// attention, and the SiLU-gated feed-forward dim → hidden → dim. Weights are random,
// bfloat16 or quantized (random packed words and scales); activations are bfloat16.

#include <memory>
#include <optional>

#include "kit/nn/linear.h"
#include "kit/nn/norms.h"
#include "kit/nn/quantization_spec.h"

namespace bench {

namespace mx = mlx::core;

struct BlockShape {
    int dim = 3840;
    int heads = 30;
    int hidden = 10240;
    int conditioning = 256;
};

class StandInBlock {
public:
    /// Random weights: bfloat16 without `quantization`, quantized with it.
    StandInBlock(const BlockShape& shape, const std::optional<kit::nn::QuantizationSpec>& quantization, int seed);

    /// x [B, L, dim] bfloat16, c [B, conditioning], rope [L, headDim/2, 2] float32 → [B, L, dim].
    mx::array operator()(const mx::array& x, const mx::array& c, const mx::array& rope) const;

    /// Floating-point operations of one forward at sequence length L (products and attention only).
    double flops(int batch, int length) const;
    /// Arrays to evaluate so the weights exist before timing.
    std::vector<mx::array> weights() const;

private:
    BlockShape shape_;
    std::shared_ptr<kit::nn::Linear> modulation_, toQ_, toK_, toV_, toOut_, w1_, w2_, w3_;
    kit::nn::RMSNorm attentionNorm1_, attentionNorm2_, ffnNorm1_, ffnNorm2_, normQ_, normK_;
};

/// A random rotary table [L, headDim/2, 2] (cos, sin of random angles).
mx::array randomRope(int length, int headDim);

}  // namespace bench
