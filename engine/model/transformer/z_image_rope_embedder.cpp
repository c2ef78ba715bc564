/*
 * Turns integer position ids into cosine and sine pairs for rotary attention by table lookup. The
 * first call builds one table per axis; each call then picks rows by id and joins them along the
 * feature axis. Built tables are kept, so later changes to theta or the axis sizes do not reach
 * them.
 */
#include "engine/model/transformer/z_image_rope_embedder.h"

#include <fmt/format.h>

#include "engine/model/transformer/transformer_error.h"

namespace zimage {

ZImageRopeEmbedder::ZImageRopeEmbedder(float theta_, std::vector<int64_t> axesDims_, std::vector<int64_t> axesLens_)
    : theta(theta_),
      axesDims(std::move(axesDims_)),
      axesLens(std::move(axesLens_)) {
    if (axesDims.size() != axesLens.size())
        throw TransformerError(
            fmt::format("rotary embedder: {} axis dimensions but {} axis lengths", axesDims.size(), axesLens.size()));
    for (size_t i = 0; i < axesDims.size(); ++i)
        if (axesDims[i] <= 0 || axesLens[i] <= 0)
            throw TransformerError(
                fmt::format("rotary embedder: axis {} has dimension {} and length {}", i, axesDims[i], axesLens[i]));
}

void ZImageRopeEmbedder::precomputeFreqsIfNeeded() {
    if (freqsCis_) return;
    std::vector<mx::array> tables;
    for (size_t i = 0; i < axesDims.size(); ++i) {
        int d = int(axesDims[i]);
        int n = int(axesLens[i]);
        // frequency_j = theta^(−(2j)/d), in float32 in this order.
        auto j = mx::arange(0, d / 2, mx::float32);
        auto exponent = mx::negative(mx::divide(mx::multiply(j, mx::array(2.0f)), mx::array(float(d))));
        // With theta 256 and d = 4, j is 0, 1, the exponents are 0, −0.5 and the frequencies 1,
        // 0.0625; position 3 gets the angles 3 and 0.1875.
        auto freqs = mx::power(mx::array(theta), exponent);
        auto positions = mx::arange(0, n, mx::float32);
        auto angles = mx::outer(positions, freqs);                            // [n, d/2]
        tables.push_back(mx::stack({mx::cos(angles), mx::sin(angles)}, -1));  // [n, d/2, 2]
    }
    // Stored only once every axis is done, so an exception in the loop leaves no partial set.
    freqsCis_ = std::move(tables);
}

mx::array ZImageRopeEmbedder::operator()(const mx::array& ids) {
    if (ids.ndim() != 2 || ids.shape(1) != int(axesDims.size()))
        throw TransformerError(fmt::format("rotary embedder: ids must be [N, {}]", axesDims.size()));
    precomputeFreqsIfNeeded();
    std::vector<mx::array> parts;
    for (size_t i = 0; i < axesDims.size(); ++i) {
        auto column = mx::slice(ids, {0, int(i)}, {ids.shape(0), int(i) + 1});
        // Flattening the [N, 1] column keeps take() from adding an axis of size 1.
        parts.push_back(mx::take((*freqsCis_)[i], mx::reshape(column, {-1}), 0));  // [N, d_i/2, 2]
    }
    return mx::concatenate(parts, 1);
}

}  // namespace zimage
