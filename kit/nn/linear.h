#pragma once

#include <optional>

#include "kit/nn/module.h"

namespace kit::nn {

/// y = x · weightᵀ + bias, with `weight` [out, in] and optional `bias` [out].
class Linear : public Module {
public:
    Linear(int inputDims, int outputDims, bool hasBias = true);

    std::string typeName() const override { return "Linear"; }
    /// x [..., in] → [..., out].
    virtual mx::array operator()(const mx::array& x) const;

    virtual int inputDims() const { return weight.shape(1); }
    int outputDims() const { return weight.shape(0); }

    mx::array weight;
    std::optional<mx::array> bias;

protected:
    /// For subclasses that register their own parameters.
    Linear(mx::array weight, std::optional<mx::array> bias, bool registerParameters);
};

}  // namespace kit::nn
