/*
 * Multiplies by a weight kept as packed words with scales and optional biases; the layer's own
 * bias stays unquantized and goes into the same product call.
 */
#include "kit/nn/quantized_linear.h"

#include "kit/nn/compute.h"

namespace kit::nn {

QuantizedLinear::QuantizedLinear(std::vector<mx::array> q, std::optional<mx::array> b, QuantizationSpec spec)
    : Linear(q[0], std::move(b), false),
      scales(q[1]),
      spec_(std::move(spec)) {
    if (q.size() > 2) biases = q[2];
    registerParameter("weight", weight);
    registerParameter("scales", scales);
    registerParameter("biases", biases);
    registerParameter("bias", bias);
}

// Quantizing zeros gives every part its shape. Groups run along the inputs, so inputDims must be a
// multiple of the group size: 128 inputs in groups of 64 give two scales per output row.
QuantizedLinear::QuantizedLinear(int inputDims, int outputDims, bool hasBias, QuantizationSpec spec)
    : QuantizedLinear(quantizeWeight(mx::zeros({outputDims, inputDims}), spec),
                      hasBias ? std::optional(mx::zeros({outputDims})) : std::nullopt, spec) {}

std::shared_ptr<QuantizedLinear> QuantizedLinear::from(const Linear& linear, QuantizationSpec spec) {
    // Plain new, since std::make_shared cannot reach the protected constructor.
    return std::shared_ptr<QuantizedLinear>(
        new QuantizedLinear(quantizeWeight(linear.weight, spec), linear.bias, spec));
}

mx::array QuantizedLinear::operator()(const mx::array& x) const {
    return quantizedLinearProduct(x, weight, scales, biases, spec_.groupSize, spec_.bits, spec_.mode, bias);
}

mx::array QuantizedLinear::dequantizedWeight(mx::Dtype dtype) const {
    return mx::dequantize(weight, scales, biases, spec_.groupSize, spec_.bits, spec_.mode, std::nullopt, dtype);
}

}  // namespace kit::nn
