#pragma once

#include "kit/nn/embedding.h"
#include "kit/nn/quantization_spec.h"

namespace kit::nn {

/// An embedding table quantized with mx::quantize (rows are the quantized axis'
/// outer dimension): `weight` packed [count, dims·bits/32], `scales`, `biases`.
class QuantizedEmbedding : public Embedding {
public:
    QuantizedEmbedding(int count, int dims, QuantizationSpec spec);
    static std::shared_ptr<QuantizedEmbedding> from(const Embedding& embedding, QuantizationSpec spec);

    std::string typeName() const override { return "QuantizedEmbedding"; }
    mx::array operator()(const mx::array& ids) const override;
    mx::array asLinear(const mx::array& x) const override;
    int dims() const override { return weight.shape(1) * 32 / spec_.bits; }

    const QuantizationSpec& spec() const { return spec_; }

    mx::array scales;
    std::optional<mx::array> biases;

private:
    QuantizedEmbedding(std::vector<mx::array> quantized, QuantizationSpec spec);
    QuantizationSpec spec_;
};

}  // namespace kit::nn
