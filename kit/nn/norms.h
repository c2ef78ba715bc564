#pragma once
// Normalisation layers. Inputs are channels last: the normalised axis is the last one.

#include <optional>

#include "kit/nn/module.h"

namespace kit::nn {

/// x / rms(x) · weight over the last axis.
class RMSNorm : public Module {
public:
    explicit RMSNorm(int dims, float eps = 1e-5f);
    std::string typeName() const override { return "RMSNorm"; }
    mx::array operator()(const mx::array& x) const;

    mx::array weight;
    float eps;
};

/// (x − mean) / sqrt(var + eps), then · weight + bias when affine.
class LayerNorm : public Module {
public:
    LayerNorm(int dims, float eps = 1e-5f, bool affine = true, bool hasBias = true);
    std::string typeName() const override { return "LayerNorm"; }
    mx::array operator()(const mx::array& x) const;

    std::optional<mx::array> weight;
    std::optional<mx::array> bias;
    float eps;
};

/// Group normalisation over x [B, ..., C] with PyTorch's grouping: group g holds
/// the contiguous channels g·C/G … (g+1)·C/G − 1; statistics over every spatial
/// position and the group's channels, computed in float32.
class GroupNorm : public Module {
public:
    GroupNorm(int groups, int dims, float eps = 1e-5f, bool affine = true);
    std::string typeName() const override { return "GroupNorm"; }
    mx::array operator()(const mx::array& x) const;
    /// SiLU(this(x)), in one pass on the CPU.
    mx::array withSilu(const mx::array& x) const;

    std::optional<mx::array> weight;
    std::optional<mx::array> bias;
    int groups;
    float eps;

private:
    mx::array normalise(const mx::array& x, bool thenSilu) const;
};

}  // namespace kit::nn
