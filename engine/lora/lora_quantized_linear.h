#pragma once
// A quantized linear layer that adds a style adapter's low-rank term to its
// output; the packed weight stays as it is. It fits every slot of a
// kit::nn::Linear or kit::nn::QuantizedLinear.

#include <memory>

#include "engine/lora/dynamic_lora_capable.h"
#include "kit/nn/quantized_linear.h"

namespace zimage {

namespace mx = mlx::core;

class LoRAQuantizedLinear : public kit::nn::QuantizedLinear, public DynamicLoRACapable {
public:
    /// Quantizes a full-precision weight [out, in].
    LoRAQuantizedLinear(const mx::array& weight, std::optional<mx::array> bias, kit::nn::QuantizationSpec spec);
    /// Takes an already quantized weight with its scales (and biases in affine mode).
    LoRAQuantizedLinear(mx::array weight, std::optional<mx::array> bias, mx::array scales,
                        std::optional<mx::array> biases, kit::nn::QuantizationSpec spec);
    /// Shares the layer's packed weight, bias, scales and biases and copies its
    /// quantization settings; starts without a delta.
    static std::shared_ptr<LoRAQuantizedLinear> from(const kit::nn::QuantizedLinear& layer);

    std::string typeName() const override { return "LoRAQuantizedLinear"; }
    /// x [..., in] → [..., out]: the quantized product, plus the delta while one is set.
    mx::array operator()(const mx::array& x) const override;

private:
    void registerLoRAParameters();
};

}  // namespace zimage
