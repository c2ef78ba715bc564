/*
 * Holds a low-rank matrix pair with its scale and adds the resulting delta to a layer's output;
 * without an active pair the output passes through untouched.
 */
#include "engine/lora/dynamic_lora_capable.h"

#include "kit/nn/compute.h"

namespace zimage {

namespace mx = mlx::core;

void DynamicLoRACapable::setLoRA(mx::array down, mx::array up, float scale) {
    loraDown = std::move(down);
    loraUp = std::move(up);
    loraScale = scale;
}

void DynamicLoRACapable::clearLoRA() {
    loraDown.reset();
    loraUp.reset();
    loraScale = 0.0f;
}

// A scale of 0 or below counts as no adapter, even with both matrices set.
bool DynamicLoRACapable::hasLoRA() const { return loraDown && loraUp && loraScale > 0.0f; }

std::optional<mx::array> DynamicLoRACapable::computeLoRAContribution(const mx::array& x) const {
    if (!hasLoRA()) return std::nullopt;
    // Going through the rank first keeps this cheap: with 1000 inputs, 1000 outputs and rank 8, a
    // vector takes 16,000 multiplications instead of 1,000,000 for the full matrix.
    auto low = kit::nn::linearProduct(x, *loraDown);    // [..., rank]
    auto delta = kit::nn::linearProduct(low, *loraUp);  // [..., out]
    return mx::multiply(delta, mx::array(loraScale, delta.dtype()));
}

mx::array DynamicLoRACapable::addContribution(const mx::array& base, const mx::array& x) const {
    auto delta = computeLoRAContribution(x);
    if (!delta) return base;
    return mx::add(base, mx::astype(*delta, base.dtype()));
}

}  // namespace zimage
