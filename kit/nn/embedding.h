#pragma once

#include "kit/nn/module.h"

namespace kit::nn {

/// A lookup table `weight` [count, dims]; usable "as linear" for a tied output
/// projection (x · weightᵀ).
class Embedding : public Module {
public:
    Embedding(int count, int dims);

    std::string typeName() const override { return "Embedding"; }
    /// ids (integer, any shape) → [..., dims]. The ids are evaluated: one outside
    /// [0, count) would read past the table, and is refused (std::out_of_range).
    virtual mx::array operator()(const mx::array& ids) const;
    /// x [..., dims] → [..., count].
    virtual mx::array asLinear(const mx::array& x) const;

    virtual int count() const { return weight.shape(0); }
    virtual int dims() const { return weight.shape(1); }

    mx::array weight;

protected:
    explicit Embedding(mx::array weight);
    /// Throws std::out_of_range unless every id is a row of the table.
    void checkIds(const mx::array& ids) const;
};

}  // namespace kit::nn
