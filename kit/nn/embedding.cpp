#include "kit/nn/embedding.h"

#include <cmath>

#include "kit/nn/compute.h"

namespace kit::nn {

Embedding::Embedding(int count, int dims)
    : weight(mx::multiply(mx::random::normal({count, dims}), mx::array(1.0f / std::sqrt(float(dims))))) {
    registerParameter("weight", weight);
}

Embedding::Embedding(mx::array w) : weight(std::move(w)) {}

mx::array Embedding::operator()(const mx::array& ids) const { return mx::take(weight, ids, 0); }

mx::array Embedding::asLinear(const mx::array& x) const { return linearProduct(x, weight); }

}  // namespace kit::nn
