/*
 * Turns timesteps into conditioning vectors: each value becomes cosines and sines at geometrically
 * falling frequencies, which then pass through linear, SiLU and linear. The forward pass fetches
 * the two linears from the layer list by index, so the order of that list is fixed.
 */
#include "engine/model/transformer/z_image_timestep_embedder.h"

#include <cmath>

#include "engine/model/transformer/transformer_error.h"
#include "kit/nn/activations.h"

namespace zimage {

mx::array SiLUModule::operator()(const mx::array& x) const { return kit::nn::silu(x); }

ZImageTimestepEmbedder::ZImageTimestepEmbedder(int outSize, std::optional<int> midSize, int frequencyEmbeddingSize_)
    : frequencyEmbeddingSize(frequencyEmbeddingSize_) {
    int mid = midSize.value_or(outSize);
    // The SiLU entry holds index 1 so that the second linear is child 2; the forward pass calls
    // silu() itself.
    mlp = {std::make_shared<kit::nn::Linear>(frequencyEmbeddingSize, mid, true), std::make_shared<SiLUModule>(),
           std::make_shared<kit::nn::Linear>(mid, outSize, true)};
    registerModuleList("mlp", mlp);
}

mx::array ZImageTimestepEmbedder::timestepEmbedding(const mx::array& t, int dim, float maxPeriod) {
    int half = dim / 2;
    // freqs_k = exp(−ln(maxPeriod) · k / half), k in t's element type.
    auto k = mx::astype(mx::arange(0, half, mx::int32), t.dtype());
    // For dim 4 and maxPeriod 10000, half is 2 and the frequencies are 1 and 0.01; t = 50 gives
    // the angles 50 and 0.5.
    auto freqs =
        mx::exp(mx::divide(mx::multiply(mx::negative(mx::array(std::log(maxPeriod))), k), mx::array(float(half))));
    auto args = mx::multiply(mx::expand_dims(t, 1), mx::expand_dims(freqs, 0));  // [N, half]
    return mx::concatenate({mx::cos(args), mx::sin(args)}, -1);                  // [N, 2·half]
}

const kit::nn::Linear& ZImageTimestepEmbedder::linearAt(size_t index) const {
    // An empty entry and one of another type both yield null here, while an index past the end
    // throws from at().
    auto* linear = dynamic_cast<const kit::nn::Linear*>(mlp.at(index).get());
    if (!linear) throw TransformerError("timestep embedder: mlp." + std::to_string(index) + " is not a linear layer");
    return *linear;
}

mx::array ZImageTimestepEmbedder::operator()(const mx::array& t) const {
    auto embedding = timestepEmbedding(t, frequencyEmbeddingSize);
    return linearAt(2)(kit::nn::silu(linearAt(0)(embedding)));
}

}  // namespace zimage
