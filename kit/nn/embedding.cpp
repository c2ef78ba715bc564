/*
 * Looks up rows of a weight table by integer id and reuses the same table as a projection matrix.
 * Each lookup evaluates the ids' smallest and largest value first, so a bad id throws at the call.
 */
#include "kit/nn/embedding.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "kit/nn/compute.h"

namespace kit::nn {

// Unit normals scaled by 1/sqrt(dims) give a row an expected squared length of 1: for dims 4 the
// factor is 0.5.
Embedding::Embedding(int count, int dims)
    : weight(mx::multiply(mx::random::normal({count, dims}), mx::array(1.0f / std::sqrt(float(dims))))) {
    registerParameter("weight", weight);
}

Embedding::Embedding(mx::array w) : weight(std::move(w)) {}

mx::array Embedding::operator()(const mx::array& ids) const {
    checkIds(ids);
    return mx::take(weight, ids, 0);
}

void Embedding::checkIds(const mx::array& ids) const {
    // min and max have no value for an empty array.
    if (ids.size() == 0) return;
    // A tokenizer's ids come from its own files: they may not fit this table.
    auto lowest = mx::astype(mx::min(ids), mx::int64), highest = mx::astype(mx::max(ids), mx::int64);
    mx::eval(lowest, highest);
    for (int64_t id : {lowest.item<int64_t>(), highest.item<int64_t>()})
        if (id < 0 || id >= count())
            throw std::out_of_range("embedding: id " + std::to_string(id) + " is outside the table's " +
                                    std::to_string(count()) + " rows");
}

mx::array Embedding::asLinear(const mx::array& x) const { return linearProduct(x, weight); }

}  // namespace kit::nn
