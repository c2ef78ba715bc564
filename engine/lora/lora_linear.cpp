/*
 * Computes the plain linear output first, then passes it with the untouched input to
 * addContribution, which needs both.
 */
#include "engine/lora/lora_linear.h"

namespace zimage {

LoRALinear::LoRALinear(int inputDims, int outputDims, bool hasBias) : Linear(inputDims, outputDims, hasBias) {
    registerLoRAParameters();
}

LoRALinear::LoRALinear(mx::array weight, std::optional<mx::array> bias)
    : Linear(std::move(weight), std::move(bias), true) {
    registerLoRAParameters();
}

std::shared_ptr<LoRALinear> LoRALinear::from(const kit::nn::Linear& linear) {
    return std::make_shared<LoRALinear>(linear.weight, linear.bias);
}

// Both constructors end with this call, so the two adapter matrices are registered under the same
// names however the layer was made.
void LoRALinear::registerLoRAParameters() {
    registerParameter("loraDown", loraDown);
    registerParameter("loraUp", loraUp);
}

mx::array LoRALinear::operator()(const mx::array& x) const { return addContribution(Linear::operator()(x), x); }

}  // namespace zimage
