#pragma once

#include "kit/nn/linear.h"
#include "kit/nn/quantization_spec.h"

namespace kit::nn {

/// A linear layer whose weight is quantized with mx::quantize: `weight` holds
/// the packed uint32 words [out, in·bits/32], `scales` (and `biases` in affine
/// mode) one value per group; `bias` is the ordinary optional bias.
class QuantizedLinear : public Linear {
public:
    /// An empty layer of the given size, to be filled by an update.
    QuantizedLinear(int inputDims, int outputDims, bool hasBias, QuantizationSpec spec);
    /// Quantizes a float layer's weight.
    static std::shared_ptr<QuantizedLinear> from(const Linear& linear, QuantizationSpec spec);

    std::string typeName() const override { return "QuantizedLinear"; }
    mx::array operator()(const mx::array& x) const override;
    int inputDims() const override { return weight.shape(1) * 32 / spec_.bits; }

    const QuantizationSpec& spec() const { return spec_; }
    /// The weight as a dense matrix [out, in] in `dtype`.
    mx::array dequantizedWeight(mx::Dtype dtype = mx::float32) const;

    mx::array scales;
    std::optional<mx::array> biases;

protected:
    /// From already quantized parts: {packed weight, scales[, biases]}.
    QuantizedLinear(std::vector<mx::array> quantized, std::optional<mx::array> bias, QuantizationSpec spec);

private:
    QuantizationSpec spec_;
};

}  // namespace kit::nn
