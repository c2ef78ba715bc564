#pragma once
// A linear layer that adds a style adapter's low-rank term to its output
// without touching its own weight. It fits every slot of a kit::nn::Linear.

#include <memory>

#include "engine/lora/dynamic_lora_capable.h"
#include "kit/nn/linear.h"

namespace zimage {

namespace mx = mlx::core;

class LoRALinear : public kit::nn::Linear, public DynamicLoRACapable {
public:
    LoRALinear(int inputDims, int outputDims, bool hasBias = true);
    LoRALinear(mx::array weight, std::optional<mx::array> bias);
    /// Shares the layer's weight and bias (no copy); starts without a delta.
    static std::shared_ptr<LoRALinear> from(const kit::nn::Linear& linear);

    std::string typeName() const override { return "LoRALinear"; }
    /// x [..., in] → [..., out]: the linear layer's output, plus the delta while one is set.
    mx::array operator()(const mx::array& x) const override;

private:
    void registerLoRAParameters();
};

}  // namespace zimage
