/*
 * Builds a dense layer's weight and optional bias, registers them by name, and hands every call to
 * linearProduct.
 */
#include "kit/nn/linear.h"

#include <cmath>

#include "kit/nn/compute.h"

namespace kit::nn {

// The uniform bound shrinks with input width: 64 inputs draw from ±0.125.
Linear::Linear(int inputDims, int outputDims, bool hasBias)
    : weight(mx::random::uniform(-1.0f / std::sqrt(float(inputDims)), 1.0f / std::sqrt(float(inputDims)),
                                 {outputDims, inputDims})) {
    if (hasBias) bias = mx::zeros({outputDims});
    registerParameter("weight", weight);
    // Also runs when hasBias is false, passing an empty optional.
    registerParameter("bias", bias);
}

Linear::Linear(mx::array w, std::optional<mx::array> b, bool registerParameters)
    : weight(std::move(w)),
      bias(std::move(b)) {
    if (registerParameters) {
        registerParameter("weight", weight);
        registerParameter("bias", bias);
    }
}

mx::array Linear::operator()(const mx::array& x) const { return linearProduct(x, weight, bias); }

}  // namespace kit::nn
