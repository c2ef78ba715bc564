/*
 * Keeps an embedding table as packed words with scales and optional biases, and serves both row
 * lookups and products with the whole table from that form.
 */
#include "kit/nn/quantized_embedding.h"

#include "kit/nn/compute.h"

namespace kit::nn {

// The base class holds the packed words as its weight, so a row's length counts uint32 words: 1024
// dims at 8 bits make 256.
QuantizedEmbedding::QuantizedEmbedding(std::vector<mx::array> q, QuantizationSpec spec)
    : Embedding(q[0]),
      scales(q[1]),
      spec_(std::move(spec)) {
    if (q.size() > 2) biases = q[2];
    registerParameter("weight", weight);
    registerParameter("scales", scales);
    registerParameter("biases", biases);
}

QuantizedEmbedding::QuantizedEmbedding(int count, int dims, QuantizationSpec spec)
    : QuantizedEmbedding(quantizeWeight(mx::zeros({count, dims}), spec), spec) {}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::from(const Embedding& embedding, QuantizationSpec spec) {
    return std::shared_ptr<QuantizedEmbedding>(
        new QuantizedEmbedding(quantizeWeight(embedding.weight, spec), spec));
}

mx::array QuantizedEmbedding::operator()(const mx::array& ids) const {
    checkIds(ids);
    // Dequantize only the rows asked for.
    auto w = mx::take(weight, ids, 0);
    auto s = mx::take(scales, ids, 0);
    std::optional<mx::array> b;
    if (biases) b = mx::take(*biases, ids, 0);
    // Affine scales carry the float dtype of the result. The mxfp4 scales are 8-bit exponents, so
    // there the dtype has to be named.
    return mx::dequantize(w, s, b, spec_.groupSize, spec_.bits, spec_.mode, std::nullopt,
                          spec_.mode == "affine" ? scales.dtype() : mx::bfloat16);
}

mx::array QuantizedEmbedding::asLinear(const mx::array& x) const {
    return quantizedLinearProduct(x, weight, scales, biases, spec_.groupSize, spec_.bits, spec_.mode);
}

}  // namespace kit::nn
