#include "kit/nn/attention.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kit/nn/compute.h"

namespace kit::nn {

namespace {

mx::array toF32(const mx::array& a) { return a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32); }

void validate(const mx::array& q, const mx::array& k, const mx::array& v, const std::string& maskMode,
              const std::optional<mx::array>& mask) {
    if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
        throw std::invalid_argument("scaledDotProductAttention: q, k and v must be [B, heads, L, D]");
    if (k.shape(1) == 0 || q.shape(1) % k.shape(1) != 0 || k.shape(1) != v.shape(1))
        throw std::invalid_argument("scaledDotProductAttention: key/value heads must divide the query heads");
    if (k.shape(2) != v.shape(2) || q.shape(3) != k.shape(3))
        throw std::invalid_argument("scaledDotProductAttention: mismatched key, value or head sizes");
    if (maskMode != "" && maskMode != "causal" && maskMode != "array")
        throw std::invalid_argument("scaledDotProductAttention: unknown mask mode '" + maskMode + "'");
    if ((maskMode == "array") != mask.has_value())
        throw std::invalid_argument("scaledDotProductAttention: a mask array goes with mask mode 'array'");
}

// The mask's rows [start, start + rows) when it has a query axis, as it is otherwise.
mx::array maskRows(const mx::array& mask, int start, int rows, int queryLength) {
    if (mask.ndim() < 2 || mask.shape(-2) == 1 || (start == 0 && rows == queryLength)) return mask;
    auto begin = mx::Shape(mask.ndim(), 0);
    auto end = mask.shape();
    begin[mask.ndim() - 2] = start;
    end[mask.ndim() - 2] = start + rows;
    return mx::slice(mask, begin, end);
}

}  // namespace

mx::array scaledDotProductAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                                    const std::string& maskMode, const std::optional<mx::array>& mask) {
    if (!onCpu()) return mx::fast::scaled_dot_product_attention(q, k, v, scale, maskMode, mask);
    return composedAttention(q, k, v, scale, maskMode, mask);
}

mx::array composedAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                            const std::string& maskMode, const std::optional<mx::array>& mask,
                            std::size_t maxScoreBytes) {
    validate(q, k, v, maskMode, mask);
    const int batch = q.shape(0), heads = q.shape(1), queryLength = q.shape(2), headDim = q.shape(3);
    const int keyLength = k.shape(2);
    if (queryLength == 0) return mx::zeros({batch, heads, 0, v.shape(3)}, q.dtype());

    // Grouped keys and values are shared by heads/kvHeads query heads each.
    auto keys = toF32(k), values = toF32(v);
    if (int repeats = heads / k.shape(1); repeats > 1) {
        keys = mx::repeat(keys, repeats, 1);
        values = mx::repeat(values, repeats, 1);
    }
    auto keysT = mx::swapaxes(keys, 2, 3);  // [B, heads, D, Lk]
    auto queries = mx::multiply(toF32(q), mx::array(scale));  // [B, heads, Lq, D]

    std::optional<mx::array> additive;  // float32 mask, or a boolean one applied with where()
    if (mask) additive = mask->dtype() == mx::bool_ ? *mask : toF32(*mask);
    const auto negInf = mx::array(-std::numeric_limits<float>::infinity());

    std::size_t rowBytes = std::size_t(batch) * heads * std::max(keyLength, 1) * sizeof(float);
    int chunk = int(std::clamp<std::size_t>(maxScoreBytes / rowBytes, 1, std::max(queryLength, 1)));

    std::vector<mx::array> outputs;
    for (int start = 0; start < queryLength; start += chunk) {
        int rows = std::min(chunk, queryLength - start);
        auto qc = rows == queryLength ? queries
                                      : mx::slice(queries, {0, 0, start, 0}, {batch, heads, start + rows, headDim});
        // Each chunk waits for the previous one, so only one chunk's scores are alive at a time.
        if (!outputs.empty()) qc = mx::depends({qc}, {outputs.back()}).front();
        auto scores = mx::matmul(qc, keysT);  // [B, heads, rows, Lk]
        if (maskMode == "causal") {
            auto queryPos = mx::reshape(mx::arange(start + keyLength - queryLength,
                                                   start + rows + keyLength - queryLength, mx::int32),
                                        {rows, 1});
            auto keyPos = mx::reshape(mx::arange(0, keyLength, mx::int32), {1, keyLength});
            scores = mx::where(mx::greater_equal(queryPos, keyPos), scores, negInf);
        } else if (additive) {
            auto m = maskRows(*additive, start, rows, queryLength);
            scores = m.dtype() == mx::bool_ ? mx::where(m, scores, negInf) : mx::add(scores, m);
        }
        auto probs = mx::softmax(scores, -1, true);
        outputs.push_back(mx::matmul(probs, values));  // [B, heads, rows, D]
    }
    auto out = outputs.size() == 1 ? outputs.front() : mx::concatenate(outputs, 2);
    return mx::astype(out, q.dtype());
}

}  // namespace kit::nn
