#include "kit/nn/attention.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "kit/nn/compute.h"
#include "kit/nn/cpu_kernel.h"
#include "kit/nn/onednn.h"
#include "kit/nn/plan_cache.h"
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

// Keys or values as rows of `type` (float32 or bfloat16) with unit element
// stride: the array itself when it already is, otherwise a converted copy
// [B, kvHeads, Lk, D].
class KeyRows {
public:
    KeyRows(const mx::array& a, mx::Dtype type) : itemSize_(mx::size_of(type)) {
        const auto& st = a.strides();
        if (a.dtype() == type && st[3] == 1 && st[2] >= a.shape(3)) {
            base_ = a.data<std::byte>();
            strides_ = {st[0], st[1], st[2]};
            return;
        }
        const std::int64_t heads = a.shape(1), length = a.shape(2), dims = a.shape(3);
        copy_.resize(std::size_t(a.shape(0) * heads * length * dims) * itemSize_);
        cpu::Rows rows(a, a.shape());
        auto* copy = copy_.data();
        const auto rowBytes = dims * std::int64_t(itemSize_);
        const PerThread<float> buffers{std::size_t(dims)};
        parallelFor(std::int64_t(a.shape(0)) * heads * length, 256, [&](std::int64_t begin, std::int64_t end) {
            float* row = buffers.mine();
            for (auto r = begin; r < end; ++r) {
                if (type == mx::float32) {
                    rows.load(r, dims, reinterpret_cast<float*>(copy + r * rowBytes));
                } else {
                    rows.load(r, dims, row);
                    cpu::storeRow(row, dims, type, copy + r * rowBytes);
                }
            }
        });
        base_ = copy_.data();
        strides_ = {heads * length * dims, length * dims, dims};
    }
    template <class T>
    const T* at(int b, int h) const {
        return reinterpret_cast<const T*>(base_ + (b * strides_[0] + h * strides_[1]) * std::int64_t(itemSize_));
    }
    int leading() const { return int(strides_[2]); }

private:
    std::size_t itemSize_;
    std::vector<std::byte> copy_;
    const std::byte* base_ = nullptr;
    std::array<std::int64_t, 3> strides_{};
};

// A tile's product on the matrix engine through oneDNN's matmul on the calling
// thread: a [m, k] (bfloat16, rows of `lda`) · b [k, n] (bfloat16; element (i, j)
// at i·strideK + j·strideN, or with both strides 0 in the blocked layout the
// kernel reads best, `b` of the plan) → c [m, n] (float32, rows of n).
struct TileProduct {
    dnnl::memory::desc a, b, c;
    dnnl::matmul primitive;
    std::size_t scratchpadBytes = 0;
    std::string implementation;  // empty: oneDNN has no kernel for it
};

using TileKey = std::array<std::int64_t, 6>;  // m, n, k, lda, strideK, strideN

// Plans kept for reuse: each key length (prompt length, image size) adds its own.
constexpr std::size_t kMaxTileProducts = 256;

std::shared_ptr<const TileProduct> tileProduct(const TileKey& key) {
    static PlanCache<TileKey, std::shared_ptr<const TileProduct>> products(kMaxTileProducts);
    return products.get(key, [&]() -> std::shared_ptr<const TileProduct> {
        using dt = dnnl::memory::data_type;
        const auto [m, n, k, lda, strideK, strideN] = key;
        auto p = std::make_shared<TileProduct>();
        p->a = dnnl::memory::desc({m, k}, dt::bf16, dnnl::memory::dims{lda, 1});
        p->b = strideK == 0 ? dnnl::memory::desc({k, n}, dt::bf16, dnnl::memory::format_tag::any)
                            : dnnl::memory::desc({k, n}, dt::bf16, dnnl::memory::dims{strideK, strideN});
        p->c = dnnl::memory::desc({m, n}, dt::f32, dnnl::memory::dims{n, 1});
        try {
            // Every pool thread runs tiles at once: each brings its own scratchpad.
            dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(p->a, p->b, p->c), onednn::attributes(),
                                            onednn::engine());
            p->b = pd.weights_desc();
            p->implementation = pd.impl_info_str();
            p->scratchpadBytes = pd.scratchpad_desc().get_size();
            p->primitive = dnnl::matmul(pd);
        } catch (const dnnl::error&) {
            p->implementation.clear();
        }
        return p;
    });
}

// scratchpad: at least p.scratchpadBytes, the calling thread's own.
void runTileProduct(const TileProduct& p, const void* a, const void* b, float* c, std::byte* scratchpad) {
    const auto& engine = onednn::engine();
    onednn::execute(p.primitive,
                    {{DNNL_ARG_SRC, dnnl::memory(p.a, engine, const_cast<void*>(a))},
                     {DNNL_ARG_WEIGHTS, dnnl::memory(p.b, engine, const_cast<void*>(b))},
                     {DNNL_ARG_DST, dnnl::memory(p.c, engine, c)},
                     {DNNL_ARG_SCRATCHPAD, dnnl::memory(dnnl::memory::desc({std::int64_t(p.scratchpadBytes)},
                                                                           dnnl::memory::data_type::u8,
                                                                           dnnl::memory::format_tag::a),
                                                        engine, scratchpad)}});
}

// One (batch, head, query tile) at a time on every core: the tile's scores against
// the visible keys by one product, an exact softmax over each score row in float32
// (a tile's rows fit in cache whole), the weighted values by a second product. No
// score matrix beyond one tile per thread exists. The products take float32
// operands (BLAS), or bfloat16 ones on the matrix engine with float32 results when
// the kernel is asked to and oneDNN has native kernels for every tile's shapes.
// The output is [B, Lq, heads, Dv], so the usual transpose back to
// [B, L, heads·Dv] costs nothing.
class FusedAttention : public cpu::Kernel {
public:
    FusedAttention(mx::Stream stream, float scale, MaskKind mask, bool bfloat16)
        : Kernel(stream), scale_(scale), mask_(mask), bfloat16_(bfloat16) {}
    const char* name() const override { return "kit::nn::FusedAttention"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        auto& o = static_cast<const FusedAttention&>(other);
        return scale_ == o.scale_ && mask_ == o.mask_ && bfloat16_ == o.bfloat16_;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        dispatch(inputs, outputs, [scale = scale_, mask = mask_, bfloat16 = bfloat16_](auto& in, auto& out) {
            run(in, out[0], scale, mask, bfloat16);
        });
    }

private:
    // From this many keys up, keys and values are reordered for the matrix engine
    // once per call (shorter sequences read them in place): at 30 heads of 128 the
    // reordered form ran twice as fast from 300 keys up, no faster at 200.
    static constexpr int kMinPackedKeys = 256;
    // Query rows per work item: more rows amortise packing the keys into each GEMM,
    // fewer keep a tile's scores in cache; long key sequences favour the former. The
    // BLAS packs a tile's keys and values on every call: at 30 heads of 128 on AVX2,
    // tiles of 256 rows ran attention 1.2x (1,152 keys) and 1.4x (4,224) faster than 64.
    static int tileRows(int keyLength, bool bfloat16, MaskKind mask) {
        if (!bfloat16 && mask != MaskKind::causal) return 256;
        return keyLength > 2048 ? 128 : 64;
    }

    struct Geometry {
        int queryLength, keyLength, tileRows, tiles;
        MaskKind mask;
        int rows(int tile) const { return std::min(tileRows, queryLength - tile * tileRows); }
        // Keys a row of this tile may see (causal: up to the last row's diagonal).
        int visible(int tile) const {
            if (mask != MaskKind::causal) return keyLength;
            return std::clamp(tile * tileRows + rows(tile) + keyLength - queryLength, 0, keyLength);
        }
    };

    // The matrix engine's two products of each tile, and the keys and values of
    // every (batch, key head) reordered once into the blocked layouts those read
    // (when every tile sees every key, so all tiles read the same layouts).
    struct EngineProducts {
        std::vector<std::shared_ptr<const TileProduct>> scores, values;
        std::vector<std::byte> packedKeys, packedValues;
        std::size_t keyBytes = 0, valueBytes = 0;  // per (batch, key head); 0: read in place
    };

    // Nothing when oneDNN lacks a native bfloat16 kernel for one of the products.
    static std::optional<EngineProducts> engineProducts(const Geometry& g, int dims, int valueDims,
                                                        const KeyRows& keys, const KeyRows& values, int batch,
                                                        int kvHeads) {
        auto plan = [&](bool blocked) -> std::optional<EngineProducts> {
            EngineProducts products;
            for (int tile = 0; tile < g.tiles; ++tile) {
                const int rows = g.rows(tile), visible = g.visible(tile);
                if (visible == 0) {
                    products.scores.push_back(nullptr);
                    products.values.push_back(nullptr);
                    continue;
                }
                auto scores = tileProduct({rows, visible, dims, dims, blocked ? 0 : 1, blocked ? 0 : keys.leading()});
                auto weighted =
                    tileProduct({rows, valueDims, visible, visible, blocked ? 0 : values.leading(), blocked ? 0 : 1});
                if (!onednn::nativeBfloat16Implementation(scores->implementation) ||
                    !onednn::nativeBfloat16Implementation(weighted->implementation))
                    return std::nullopt;
                // Blocked: every tile must read the first one's layouts.
                if (blocked && !products.scores.empty() &&
                    (scores->b != products.scores.front()->b || weighted->b != products.values.front()->b))
                    return std::nullopt;
                products.scores.push_back(std::move(scores));
                products.values.push_back(std::move(weighted));
            }
            return products;
        };
        if (g.mask == MaskKind::causal || g.keyLength < kMinPackedKeys) return plan(false);
        auto products = plan(true);
        if (!products) return plan(false);
        // Each (batch, key head)'s keys [D, Lk] and values [Lk, Dv] into the blocked layouts.
        const auto& keyLayout = products->scores.front()->b;
        const auto& valueLayout = products->values.front()->b;
        products->keyBytes = keyLayout.get_size();
        products->valueBytes = valueLayout.get_size();
        products->packedKeys.resize(products->keyBytes * batch * kvHeads);
        products->packedValues.resize(products->valueBytes * batch * kvHeads);
        const auto bf16 = dnnl::memory::data_type::bf16;
        const dnnl::memory::desc keysIn({dims, g.keyLength}, bf16, dnnl::memory::dims{1, keys.leading()});
        const dnnl::memory::desc valuesIn({g.keyLength, valueDims}, bf16, dnnl::memory::dims{values.leading(), 1});
        const auto& engine = onednn::engine();
        parallelFor(std::int64_t(batch) * kvHeads, 1, [&](std::int64_t begin, std::int64_t end) {
            for (auto item = begin; item < end; ++item) {
                const int b = int(item / kvHeads), h = int(item % kvHeads);
                auto reorder = [&](const dnnl::memory::desc& from, const void* src, const dnnl::memory::desc& to,
                                   std::byte* dst) {
                    dnnl::memory in(from, engine, const_cast<void*>(src)), out(to, engine, dst);
                    onednn::execute(onednn::reorder(from, to), {{DNNL_ARG_FROM, in}, {DNNL_ARG_TO, out}});
                };
                reorder(keysIn, keys.at<std::uint16_t>(b, h), keyLayout,
                        products->packedKeys.data() + item * products->keyBytes);
                reorder(valuesIn, values.at<std::uint16_t>(b, h), valueLayout,
                        products->packedValues.data() + item * products->valueBytes);
            }
        });
        return products;
    }

    static void run(const std::vector<mx::array>& in, mx::array& out, float scale, MaskKind maskKind,
                    bool bfloat16) {
        const auto &q = in[0], &k = in[1], &v = in[2];
        const int batch = q.shape(0), heads = q.shape(1), queryLength = q.shape(2), dims = q.shape(3);
        const int kvHeads = k.shape(1), keyLength = k.shape(2), valueDims = v.shape(3);
        const int group = heads / kvHeads;
        const int tileRowCount = tileRows(keyLength, bfloat16, maskKind);
        const Geometry geometry{queryLength, keyLength, tileRowCount, (queryLength + tileRowCount - 1) / tileRowCount,
                                maskKind};
        const int tiles = geometry.tiles;
        std::optional<KeyRows> keys, values;
        std::optional<EngineProducts> engine;
        if (bfloat16) {
            keys.emplace(k, mx::bfloat16);
            values.emplace(v, mx::bfloat16);
            engine = engineProducts(geometry, dims, valueDims, *keys, *values, batch, kvHeads);
        }
        if (!engine) {
            keys.emplace(k, mx::float32);
            values.emplace(v, mx::float32);
        }
        cpu::Rows queries(q, q.shape());
        // float32 queries whose rows lie evenly one after another ([B, H, L, D] with unit element stride).
        const bool directQueries = q.dtype() == mx::float32 && q.strides()[3] == 1 && q.strides()[2] >= dims;
        const bool floatOut = out.dtype() == mx::float32;
        std::optional<cpu::Rows> maskRows;
        if (maskKind == MaskKind::additive || maskKind == MaskKind::boolean)
            maskRows.emplace(in[3], mx::Shape{batch, heads, queryLength, keyLength});
        const std::int64_t maskStride = maskRows ? (in[3].shape(-1) == 1 ? 0 : in[3].strides().back()) : 0;
        const auto negInf = -std::numeric_limits<float>::infinity();
        auto* output = static_cast<char*>(out.data<char>());
        const std::int64_t outRowBytes = std::int64_t(valueDims) * out.itemsize();

        // Each thread's tile of queries, scores, results and row sums, a mask row,
        // and on the matrix engine its bfloat16 operands and the products' scratchpad.
        const std::size_t tileRowsMax = std::size_t(tileRowCount), keysMax = std::size_t(std::max(keyLength, 1));
        const std::size_t qValues = tileRowsMax * dims, scoreValues = tileRowsMax * keysMax,
                          outValues = tileRowsMax * valueDims;
        const PerThread<float> tileBuffers(qValues + scoreValues + outValues + keysMax + tileRowsMax);
        const PerThread<std::uint16_t> operandBuffers(engine ? qValues + scoreValues : 0);
        std::size_t scratchpadBytes = 0;
        if (engine)
            for (const auto* products : {&engine->scores, &engine->values})
                for (const auto& p : *products)
                    if (p) scratchpadBytes = std::max(scratchpadBytes, p->scratchpadBytes);
        const PerThread<std::byte> scratchpads(scratchpadBytes);

        SingleThreadedBlas oneThreadEach;
        parallelFor(std::int64_t(batch) * heads * tiles, 1, [&](std::int64_t begin, std::int64_t end) {
            float* qTile = tileBuffers.mine();
            float *scores = qTile + qValues, *outTile = scores + scoreValues, *maskRow = outTile + outValues,
                  *inverse = maskRow + keysMax;
            std::uint16_t* qTile16 = operandBuffers.mine();
            std::uint16_t* probabilities16 = qTile16 + qValues;
            std::byte* scratchpad = scratchpads.mine();
            for (auto item = begin; item < end; ++item) {
                const int tile = int(item % tiles), h = int(item / tiles % heads), b = int(item / tiles / heads);
                const int first = tile * tileRowCount, rows = geometry.rows(tile), visible = geometry.visible(tile);
                const std::int64_t qRow0 = (std::int64_t(b) * heads + h) * queryLength + first;
                // The tile's query rows as float32: in place when q holds them so
                // (the float32 path's GEMM applies the scale), else loaded.
                const float* qRows = qTile;
                int qLeading = dims;
                if (!engine && directQueries) {
                    qRows = queries.floats(qRow0, dims, nullptr);
                    qLeading = int(q.strides()[2]);
                } else {
                    for (int i = 0; i < rows; ++i) queries.load(qRow0 + i, dims, qTile + std::size_t(i) * dims);
                }
                const int kh = h / group;
                if (visible > 0 && engine) {
                    const std::int64_t qCount = std::int64_t(rows) * dims;
                    cpu::scaleInPlace(qTile, qCount, scale);
                    cpu::storeRow(qTile, qCount, mx::bfloat16, qTile16);
                    const auto head = std::int64_t(b) * kvHeads + kh;
                    const void* keyTile = engine->keyBytes ? static_cast<const void*>(engine->packedKeys.data() +
                                                                                      head * engine->keyBytes)
                                                           : keys->at<std::uint16_t>(b, kh);
                    runTileProduct(*engine->scores[tile], qTile16, keyTile, scores, scratchpad);
                } else if (visible > 0) {
                    cpu::gemm(true, rows, visible, dims, scale, qRows, qLeading, keys->at<float>(b, kh),
                              keys->leading(), 0.0f, scores, visible);
                }
                for (int i = 0; i < rows; ++i) {
                    float* s = scores + std::size_t(i) * visible;
                    int seen = visible;
                    if (maskKind == MaskKind::causal) {
                        seen = std::clamp(first + i + keyLength - queryLength + 1, 0, visible);
                        std::fill(s + seen, s + visible, negInf);
                    } else if (maskKind == MaskKind::additive) {
                        maskRows->load(qRow0 + i, visible, maskRow);
                        cpu::addInPlace(s, maskRow, visible);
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
                if (visible > 0 && engine) {
                    // The unnormalised probabilities (in [0, 1]) as bfloat16 operands; the
                    // sums that normalise them stay float32.
                    cpu::storeRow(scores, std::int64_t(rows) * visible, mx::bfloat16, probabilities16);
                    const auto head = std::int64_t(b) * kvHeads + kh;
                    const void* valueTile = engine->valueBytes
                                                ? static_cast<const void*>(engine->packedValues.data() +
                                                                           head * engine->valueBytes)
                                                : values->at<std::uint16_t>(b, kh);
                    runTileProduct(*engine->values[tile], probabilities16, valueTile, outTile, scratchpad);
                } else if (visible > 0) {
                    cpu::gemm(false, rows, valueDims, visible, 1.0f, scores, visible, values->at<float>(b, kh),
                              values->leading(), 0.0f, outTile, valueDims);
                } else {
                    std::fill(outTile, outTile + std::size_t(rows) * valueDims, 0.0f);
                }
                for (int i = 0; i < rows; ++i) {
                    float* row = outTile + std::size_t(i) * valueDims;
                    // [B, Lq, heads, Dv]
                    auto offset = ((std::int64_t(b) * queryLength + first + i) * heads + h) * outRowBytes;
                    if (floatOut) {
                        cpu::scaleInto(reinterpret_cast<float*>(output + offset), row, valueDims, inverse[i]);
                    } else {
                        cpu::scaleInPlace(row, valueDims, inverse[i]);
                        cpu::storeRow(row, valueDims, out.dtype(), output + offset);
                    }
                }
            }
        });
    }

    float scale_;
    MaskKind mask_;
    bool bfloat16_;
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
    auto kernel =
        std::make_shared<FusedAttention>(mx::default_stream(mx::Device::cpu), scale, kind, bfloat16Products());
    auto out = mx::array({batch, queryLength, heads, v.shape(3)}, q.dtype(), std::move(kernel), inputs);
    return mx::swapaxes(out, 1, 2);  // [B, heads, Lq, Dv]
}

std::string bfloat16AttentionImplementation(int rows, int keyLength, int headDim) {
    return tileProduct({rows, keyLength, headDim, headDim, 1, headDim})->implementation;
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
