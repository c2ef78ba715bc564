#include "kit/nn/attention.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kit/nn/compute.h"
#include "kit/nn/cpu_kernel.h"
#include "kit/nn/thread_pool.h"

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

enum class MaskKind { none, causal, additive, boolean };

// Keys or values as float32 rows with unit element stride: the array itself when it
// already is, otherwise a converted copy [B, kvHeads, Lk, D].
class KeyRows {
public:
    explicit KeyRows(const mx::array& a) : shape_(a.shape()) {
        auto& st = a.strides();
        if (a.dtype() == mx::float32 && st[3] == 1 && st[2] >= a.shape(3)) {
            base_ = a.data<float>();
            strides_ = {st[0], st[1], st[2]};
            return;
        }
        const std::int64_t heads = shape_[1], length = shape_[2], dims = shape_[3];
        copy_.resize(std::size_t(shape_[0]) * heads * length * dims);
        cpu::Rows rows(a, shape_);
        parallelFor(std::int64_t(shape_[0]) * heads * length, 256, [&](std::int64_t begin, std::int64_t end) {
            for (auto r = begin; r < end; ++r) rows.load(r, dims, copy_.data() + r * dims);
        });
        base_ = copy_.data();
        strides_ = {heads * length * dims, length * dims, dims};
    }
    const float* at(int b, int h) const { return base_ + b * strides_[0] + h * strides_[1]; }
    int leading() const { return int(strides_[2]); }

private:
    mx::Shape shape_;
    std::vector<float> copy_;
    const float* base_ = nullptr;
    std::array<std::int64_t, 3> strides_{};
};

// One (batch, head, query tile) at a time on every core: the tile's scores against
// the visible keys by one float32 GEMM, an exact softmax over each score row (a
// tile's rows fit in cache whole), the weighted values by a second GEMM. No score
// matrix beyond one tile per thread exists. The output is [B, Lq, heads, Dv], so
// the usual transpose back to [B, L, heads·Dv] costs nothing.
class FusedAttention : public cpu::Kernel {
public:
    FusedAttention(mx::Stream stream, float scale, MaskKind mask) : Kernel(stream), scale_(scale), mask_(mask) {}
    const char* name() const override { return "kit::nn::FusedAttention"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        auto& o = static_cast<const FusedAttention&>(other);
        return scale_ == o.scale_ && mask_ == o.mask_;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        dispatch(inputs, outputs,
                 [scale = scale_, mask = mask_](auto& in, auto& out) { run(in, out[0], scale, mask); });
    }

private:
    // Query rows per work item: more rows amortise packing the keys into each GEMM,
    // fewer keep a tile's scores in cache; long key sequences favour the former.
    static constexpr int kMaxTileRows = 128;
    static int tileRows(int keyLength) { return keyLength > 2048 ? 128 : 64; }

    static void run(const std::vector<mx::array>& in, mx::array& out, float scale, MaskKind maskKind) {
        const auto &q = in[0], &k = in[1], &v = in[2];
        const int batch = q.shape(0), heads = q.shape(1), queryLength = q.shape(2), dims = q.shape(3);
        const int kvHeads = k.shape(1), keyLength = k.shape(2), valueDims = v.shape(3);
        const int group = heads / kvHeads;
        const int tileRowCount = tileRows(keyLength);
        const int tiles = (queryLength + tileRowCount - 1) / tileRowCount;
        KeyRows keys(k), values(v);
        cpu::Rows queries(q, q.shape());
        std::optional<cpu::Rows> maskRows;
        if (maskKind == MaskKind::additive || maskKind == MaskKind::boolean)
            maskRows.emplace(in[3], mx::Shape{batch, heads, queryLength, keyLength});
        const std::int64_t maskStride = maskRows ? (in[3].shape(-1) == 1 ? 0 : in[3].strides().back()) : 0;
        const auto negInf = -std::numeric_limits<float>::infinity();
        auto* output = static_cast<char*>(out.data<char>());
        const std::int64_t outRowBytes = std::int64_t(valueDims) * out.itemsize();

        SingleThreadedBlas oneThreadEach;
        parallelFor(std::int64_t(batch) * heads * tiles, 1, [&](std::int64_t begin, std::int64_t end) {
            thread_local std::vector<float> qTile, scores, outTile, maskRow;
            for (auto item = begin; item < end; ++item) {
                const int tile = int(item % tiles), h = int(item / tiles % heads), b = int(item / tiles / heads);
                const int first = tile * tileRowCount, rows = std::min(tileRowCount, queryLength - first);
                // Keys a row of this tile may see (causal: up to the last row's diagonal).
                int visible = keyLength;
                if (maskKind == MaskKind::causal)
                    visible = std::clamp(first + rows + keyLength - queryLength, 0, keyLength);
                qTile.resize(std::size_t(rows) * dims);
                scores.resize(std::size_t(rows) * std::max(visible, 1));
                outTile.resize(std::size_t(rows) * valueDims);
                const std::int64_t qRow0 = (std::int64_t(b) * heads + h) * queryLength + first;
                for (int i = 0; i < rows; ++i) {
                    float* row = qTile.data() + std::size_t(i) * dims;
                    queries.load(qRow0 + i, dims, row);
                    for (int d = 0; d < dims; ++d) row[d] *= scale;
                }
                const int kh = h / group;
                if (visible > 0)
                    cpu::gemm(true, rows, visible, dims, 1.0f, qTile.data(), dims, keys.at(b, kh), keys.leading(), 0.0f,
                              scores.data(), visible);
                float inverse[kMaxTileRows];
                for (int i = 0; i < rows; ++i) {
                    float* s = scores.data() + std::size_t(i) * visible;
                    int seen = visible;
                    if (maskKind == MaskKind::causal) {
                        seen = std::clamp(first + i + keyLength - queryLength + 1, 0, visible);
                        std::fill(s + seen, s + visible, negInf);
                    } else if (maskKind == MaskKind::additive) {
                        maskRow.resize(visible);
                        maskRows->load(qRow0 + i, visible, maskRow.data());
                        for (int j = 0; j < visible; ++j) s[j] += maskRow[j];
                    } else if (maskKind == MaskKind::boolean) {
                        auto* m = reinterpret_cast<const bool*>(maskRows->row(qRow0 + i));
                        for (int j = 0; j < visible; ++j)
                            if (!m[j * maskStride]) s[j] = negInf;
                    }
                    if (seen == 0) {  // nothing visible: NaN, as the softmax of an all −inf row
                        inverse[i] = std::numeric_limits<float>::quiet_NaN();
                        continue;
                    }
                    float top = cpu::rowMax(s, visible);
                    inverse[i] = 1.0f / cpu::expShiftedSum(s, visible, top, s);
                }
                if (visible > 0)
                    cpu::gemm(false, rows, valueDims, visible, 1.0f, scores.data(), visible, values.at(b, kh),
                              values.leading(), 0.0f, outTile.data(), valueDims);
                else
                    std::fill(outTile.begin(), outTile.end(), 0.0f);
                for (int i = 0; i < rows; ++i) {
                    float* row = outTile.data() + std::size_t(i) * valueDims;
                    for (int d = 0; d < valueDims; ++d) row[d] *= inverse[i];
                    // [B, Lq, heads, Dv]
                    auto offset = ((std::int64_t(b) * queryLength + first + i) * heads + h) * outRowBytes;
                    cpu::storeRow(row, valueDims, out.dtype(), output + offset);
                }
            }
        });
    }

    float scale_;
    MaskKind mask_;
};

bool fusedAttentionHandles(const mx::array& q, const mx::array& k, const mx::array& v,
                           const std::optional<mx::array>& mask) {
    if (!cpu::handled(q.dtype()) || !cpu::handled(k.dtype()) || !cpu::handled(v.dtype())) return false;
    if (k.shape(2) != v.shape(2) || q.shape(0) != k.shape(0) || k.shape(0) != v.shape(0)) return false;
    if (q.shape(2) == 0 || k.shape(2) == 0) return false;
    if (mask && (mask->ndim() > 4 || (mask->dtype() != mx::bool_ && !cpu::handled(mask->dtype())))) return false;
    return true;
}

}  // namespace

mx::array scaledDotProductAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                                    const std::string& maskMode, const std::optional<mx::array>& mask) {
    if (!onCpu()) return mx::fast::scaled_dot_product_attention(q, k, v, scale, maskMode, mask);
    validate(q, k, v, maskMode, mask);
    if (!fusedAttentionHandles(q, k, v, mask)) return composedAttention(q, k, v, scale, maskMode, mask);
    const int batch = q.shape(0), heads = q.shape(1), queryLength = q.shape(2), keyLength = k.shape(2);
    auto kind = MaskKind::none;
    std::vector<mx::array> inputs{q, k, v};
    if (maskMode == "causal") kind = MaskKind::causal;
    if (mask) {
        kind = mask->dtype() == mx::bool_ ? MaskKind::boolean : MaskKind::additive;
        // Broadcasting checked here, so the kernel can rely on it.
        inputs.push_back(mx::broadcast_to(*mask, {batch, heads, queryLength, keyLength}));
    }
    auto out = mx::array({batch, queryLength, heads, v.shape(3)}, q.dtype(),
                         std::make_shared<FusedAttention>(mx::default_stream(mx::Device::cpu), scale, kind), inputs);
    return mx::swapaxes(out, 1, 2);  // [B, heads, Lq, Dv]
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
    auto keysT = mx::swapaxes(keys, 2, 3);                    // [B, heads, D, Lk]
    auto queries = mx::multiply(toF32(q), mx::array(scale));  // [B, heads, Lq, D]

    std::optional<mx::array> additive;  // float32 mask, or a boolean one applied with where()
    if (mask) additive = mask->dtype() == mx::bool_ ? *mask : toF32(*mask);
    const auto negInf = mx::array(-std::numeric_limits<float>::infinity());

    std::size_t rowBytes = std::size_t(batch) * heads * std::max(keyLength, 1) * sizeof(float);
    int chunk = int(std::clamp<std::size_t>(maxScoreBytes / rowBytes, 1, std::max(queryLength, 1)));

    std::vector<mx::array> outputs;
    for (int start = 0; start < queryLength; start += chunk) {
        int rows = std::min(chunk, queryLength - start);
        auto qc =
            rows == queryLength ? queries : mx::slice(queries, {0, 0, start, 0}, {batch, heads, start + rows, headDim});
        // Each chunk waits for the previous one, so only one chunk's scores are alive at a time.
        if (!outputs.empty()) qc = mx::depends({qc}, {outputs.back()}).front();
        auto scores = mx::matmul(qc, keysT);  // [B, heads, rows, Lk]
        if (maskMode == "causal") {
            auto queryPos = mx::reshape(
                mx::arange(start + keyLength - queryLength, start + rows + keyLength - queryLength, mx::int32),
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
