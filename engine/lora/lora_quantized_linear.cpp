/*
 * Puts the adapter term on top of a quantized product. One constructor packs a full-precision
 * weight and the other takes packed arrays; both then register the adapter matrices, and the call
 * operator adds their term to the base layer's output.
 */
#include "engine/lora/lora_quantized_linear.h"

namespace zimage {

namespace {
// Gathers the packed arrays in the order weight, scales, biases; without biases the list has two
// entries instead of three.
std::vector<mx::array> parts(mx::array weight, mx::array scales, std::optional<mx::array> biases) {
    std::vector<mx::array> out{std::move(weight), std::move(scales)};
    if (biases) out.push_back(std::move(*biases));
    return out;
}
}  // namespace

LoRAQuantizedLinear::LoRAQuantizedLinear(const mx::array& weight, std::optional<mx::array> bias,
                                         kit::nn::QuantizationSpec spec)
    : QuantizedLinear(kit::nn::quantizeWeight(weight, spec), std::move(bias), spec) {
    registerLoRAParameters();
}

LoRAQuantizedLinear::LoRAQuantizedLinear(mx::array weight, std::optional<mx::array> bias, mx::array scales,
                                         std::optional<mx::array> biases, kit::nn::QuantizationSpec spec)
    : QuantizedLinear(parts(std::move(weight), std::move(scales), std::move(biases)), std::move(bias),
                      std::move(spec)) {
    registerLoRAParameters();
}

std::shared_ptr<LoRAQuantizedLinear> LoRAQuantizedLinear::from(const kit::nn::QuantizedLinear& layer) {
    // Here bias is the layer's additive term, while biases belongs with scales to the packed
    // weight; the two must not be swapped.
    return std::make_shared<LoRAQuantizedLinear>(layer.weight, layer.bias, layer.scales, layer.biases, layer.spec());
}

void LoRAQuantizedLinear::registerLoRAParameters() {
    registerParameter("loraDown", loraDown);
    registerParameter("loraUp", loraUp);
}

mx::array LoRAQuantizedLinear::operator()(const mx::array& x) const {
    return addContribution(QuantizedLinear::operator()(x), x);
}

}  // namespace zimage
