#pragma once
// Sinusoidal timestep features followed by a two-layer MLP.

#include <memory>
#include <optional>
#include <vector>

#include "kit/nn/linear.h"

namespace zimage {

namespace mx = mlx::core;

/// A parameterless layer computing x · sigmoid(x).
class SiLUModule : public kit::nn::Module {
public:
    SiLUModule() = default;
    std::string typeName() const override { return "SiLU"; }
    mx::array operator()(const mx::array& x) const;
};

/// Child "mlp": "mlp.0" linear frequencyEmbeddingSize → midSize (with bias), a
/// SiLUModule, "mlp.2" linear midSize → outSize (with bias).
class ZImageTimestepEmbedder : public kit::nn::Module {
public:
    /// An absent midSize means outSize.
    ZImageTimestepEmbedder(int outSize, std::optional<int> midSize = std::nullopt, int frequencyEmbeddingSize = 256);
    std::string typeName() const override { return "ZImageTimestepEmbedder"; }

    /// t [N] (already scaled by the caller) → [N, outSize].
    mx::array operator()(const mx::array& t) const;

    int frequencyEmbeddingSize;
    std::vector<std::shared_ptr<kit::nn::Module>> mlp;

private:
    /// [cos(t·f_k) …, sin(t·f_k) …] with f_k = exp(−ln(maxPeriod)·k/(dim/2)): [N, dim].
    static mx::array timestepEmbedding(const mx::array& t, int dim, float maxPeriod = 10000.0f);
    const kit::nn::Linear& linearAt(size_t index) const;
};

}  // namespace zimage
