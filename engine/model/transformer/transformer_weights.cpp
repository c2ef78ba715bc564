/*
 * Puts named checkpoint tensors into layer parameters and flattens pad tokens to one axis.
 */
#include "engine/model/transformer/transformer_weights.h"

#include "engine/model/transformer/z_image_transformer_stem.h"

namespace zimage::TransformerWeights {

void take(const Weights& weights, const std::string& name, mx::array& target) {
    if (auto it = weights.find(name); it != weights.end()) target = it->second;
}

void takeLinear(const Weights& weights, const std::string& base, kit::nn::Linear& linear) {
    take(weights, base + ".weight", linear.weight);
    // A layer without bias skips the lookup, so a stored bias is ignored.
    if (linear.bias) take(weights, base + ".bias", *linear.bias);
}

mx::array padTokenVector(const mx::array& token) {
    auto t = ZImageTransformerStem::normalizePadToken(token);
    // A scalar has no last axis, so it becomes [1].
    return mx::reshape(t, {t.ndim() == 0 ? 1 : t.shape(-1)});
}

}  // namespace zimage::TransformerWeights
