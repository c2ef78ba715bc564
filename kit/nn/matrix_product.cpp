#include "kit/nn/matrix_product.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kit/nn/conversion.h"
#include "kit/nn/cpu_kernel.h"
#include "kit/nn/onednn.h"
#include "kit/nn/packed_store.h"
#include "kit/nn/plan_cache.h"
#include "kit/nn/scratch.h"
#include "kit/nn/thread_pool.h"

namespace kit::nn {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// Rows of the product oneDNN is asked about when it picks the weights' blocked
// layout: the layout it picks is the same for every row count of a model's
// products, and a product of any row count reads it natively (each plan checks).
constexpr dnnl::memory::dim kLayoutRows = 1024;

// The blocked layout oneDNN's kernel reads a weight [in, out] (K × N) in.
dnnl::memory::desc blockedWeightLayout(std::int64_t in, std::int64_t out) {
    static std::mutex mutex;
    static std::map<std::pair<std::int64_t, std::int64_t>, dnnl::memory::desc> layouts;
    std::lock_guard lock(mutex);
    auto found = layouts.find({in, out});
    if (found != layouts.end()) return found->second;
    dnnl::memory::desc src({kLayoutRows, in}, dt::bf16, tag::ab), weights({in, out}, dt::bf16, tag::any),
        dst({kLayoutRows, out}, dt::f32, tag::ab);
    dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, weights, dst), onednn::attributes(),
                                    onednn::engine());
    return layouts.emplace(std::pair{in, out}, pd.weights_desc()).first->second;
}

// Offsets of a weight's elements in `layout`: element (k, n) of the [in, out]
// weight sits at offsets[0][k] + offsets[1][n] (a blocked layout's offset is a sum
// of one term per axis).
std::vector<std::int64_t> axisOffsets(const dnnl::memory::desc& layout, int axis, std::int64_t size) {
    const auto& blocking = layout.data.format_desc.blocking;
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) {
        std::int64_t position = i, offset = 0, blockStride = 1;
        for (int b = blocking.inner_nblks - 1; b >= 0; --b) {
            if (blocking.inner_idxs[b] == axis) {
                offset += position % blocking.inner_blks[b] * blockStride;
                position /= blocking.inner_blks[b];
            }
            blockStride *= blocking.inner_blks[b];
        }
        offsets[std::size_t(i)] = offset + position * blocking.strides[axis];
    }
    return offsets;
}

// Writes a weight [out, in], row n given by loadRow(n, row of `in` floats), into
// `dst` in `layout` as bfloat16, on every core. A thread takes sixteen rows,
// converts them whole (vectorised), then writes them column by column, so its
// stores fill the layout's lines one after another (in AMX's layout sixteen rows
// of one pair of columns are one cache line, and no two threads share a line);
// where the layout keeps pairs of adjacent columns together, a pair moves as one
// 32-bit word.
void fillWeights(const dnnl::memory::desc& layout, std::int64_t in, std::int64_t out,
                 const std::function<void(std::int64_t, float*)>& loadRow, std::uint16_t* dst) {
    constexpr std::int64_t kRows = 16;
    const auto kOffsets = axisOffsets(layout, 0, in), nOffsets = axisOffsets(layout, 1, out);
    bool pairs = in % 2 == 0;
    for (std::int64_t k = 0; pairs && k < in; k += 2)
        pairs = kOffsets[std::size_t(k)] % 2 == 0 && kOffsets[std::size_t(k + 1)] == kOffsets[std::size_t(k)] + 1;
    // Padding of a dimension up to a whole block must read as zero.
    if (layout.get_size() != std::size_t(in * out) * sizeof(std::uint16_t)) std::memset(dst, 0, layout.get_size());
    dst += layout.data.offset0;
    const PerThread<float> rows{std::size_t(in)};
    const PerThread<std::uint16_t> convertedRows{std::size_t(in * kRows)};
    parallelFor(out, kRows, [&](std::int64_t begin, std::int64_t end) {
        float* row = rows.mine();
        std::uint16_t* converted = convertedRows.mine();
        const std::int64_t count = end - begin;
        std::uint16_t* targets[kRows];
        for (std::int64_t i = 0; i < count; ++i) {
            loadRow(begin + i, row);
            cpu::storeRow(row, in, mx::bfloat16, converted + i * in);
            targets[i] = dst + nOffsets[std::size_t(begin + i)];
        }
        if (pairs) {
            for (std::int64_t k = 0; k < in; k += 2)
                for (std::int64_t i = 0; i < count; ++i) {
                    std::uint32_t pair;
                    std::memcpy(&pair, converted + i * in + k, sizeof pair);
                    std::memcpy(targets[i] + kOffsets[std::size_t(k)], &pair, sizeof pair);
                }
        } else {
            for (std::int64_t k = 0; k < in; ++k)
                for (std::int64_t i = 0; i < count; ++i)
                    targets[i][kOffsets[std::size_t(k)]] = converted[std::size_t(i * in + k)];
        }
    });
}

// One oneDNN matmul: rows × in (bfloat16) · weight [in, out] (bfloat16, blocked or
// the stored [out, in] rows as they are) (+ float32 bias) → rows × out.
struct Plan {
    dnnl::memory::desc src, weights, bias, dst;
    dnnl::matmul primitive;
    std::string implementation;
};

// Plans kept for reuse: each prompt length adds a handful (one per layer shape).
constexpr std::size_t kMaxPlans = 256;

std::shared_ptr<const Plan> plan(std::int64_t rows, std::int64_t in, std::int64_t out, bool blocked, bool hasBias,
                                 dt dstType) {
    using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, bool, bool, dt>;
    static PlanCache<Key, std::shared_ptr<const Plan>> plans(kMaxPlans);
    return plans.get(Key{rows, in, out, blocked, hasBias, dstType}, [&]() -> std::shared_ptr<const Plan> {
        auto p = std::make_shared<Plan>();
        p->src = dnnl::memory::desc({rows, in}, dt::bf16, tag::ab);
        p->weights = blocked ? blockedWeightLayout(in, out) : dnnl::memory::desc({in, out}, dt::bf16, tag::ba);
        p->dst = dnnl::memory::desc({rows, out}, dstType, tag::ab);
        if (hasBias) p->bias = dnnl::memory::desc({1, out}, dt::f32, tag::ab);
        try {
            auto desc = hasBias ? dnnl::matmul::desc(p->src, p->weights, p->bias, p->dst)
                                : dnnl::matmul::desc(p->src, p->weights, p->dst);
            dnnl::matmul::primitive_desc pd(desc, onednn::attributes(), onednn::engine());
            p->implementation = pd.impl_info_str();
            p->primitive = dnnl::matmul(pd);
        } catch (const dnnl::error&) {
            p->implementation.clear();
        }
        return p;
    });
}

// The product on the matrix engine. Inputs: x, then the weight (dense [out, in];
// or packed words, scales, biases), then the optional bias.
class Bfloat16Product : public cpu::Kernel {
public:
    struct Setup {
        std::int64_t rows, in, out;
        int groupSize = 0, bits = 0;  // groupSize 0: a dense weight
        bool hasBias = false;
        std::shared_ptr<PackedForm> packed;          // a stored dense weight's packed form
        std::shared_ptr<const Plan> blocked, plain;  // plain: a dense bfloat16 weight read as it is
        // A quantized weight: panels of panelFeatures features, the last one lastPanel.
        std::int64_t panelFeatures = 0;
        std::shared_ptr<const Plan> panel, lastPanel;
    };

    Bfloat16Product(mx::Stream stream, std::shared_ptr<Setup> setup) : Kernel(stream), setup_(std::move(setup)) {}
    const char* name() const override { return "kit::nn::Bfloat16Product"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        auto& o = static_cast<const Bfloat16Product&>(other);
        return setup_ == o.setup_;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        dispatch(inputs, outputs, [setup = setup_](auto& in, auto& out) { run(*setup, in, out[0]); });
    }

private:
    static void run(const Setup& s, const std::vector<mx::array>& in, mx::array& out) {
        const auto& x = in[0];
        const auto& w = in[1];
        // x as row-contiguous bfloat16 rows.
        Scratch xScratch;
        const void* src = x.data<void>();
        if (x.dtype() != mx::bfloat16 || !x.flags().row_contiguous) {
            auto* dst = static_cast<std::uint16_t*>(xScratch.reserve(std::size_t(s.rows * s.in) * 2));
            cpu::Rows rows(x, x.shape());
            const PerThread<float> buffers{std::size_t(s.in)};
            parallelFor(s.rows, 16, [&](std::int64_t begin, std::int64_t end) {
                float* row = buffers.mine();
                for (auto r = begin; r < end; ++r) {
                    rows.load(r, s.in, row);
                    cpu::storeRow(row, s.in, mx::bfloat16, dst + r * s.in);
                }
            });
            src = dst;
        }
        std::vector<float> bias;
        if (s.hasBias) {
            bias.resize(std::size_t(s.out));
            cpu::Rows(in.back(), mx::Shape{int(s.out)}).load(0, s.out, bias.data());
        }
        // float16 results pass through float32 scratch.
        Scratch dstScratch;
        const bool direct = out.dtype() == mx::bfloat16 || out.dtype() == mx::float32;
        void* dst = direct ? out.data<void>() : dstScratch.reserve(std::size_t(s.rows * s.out) * sizeof(float));

        if (s.groupSize > 0) {
            quantizedPanels(s, in, src, bias, dst);
        } else {
            // The weight: packed once, read as stored, or converted into the
            // blocked layout now in scratch that is reused.
            Scratch weightScratch;
            const Plan* p = s.blocked.get();
            const void* weights;
            std::shared_ptr<const void> packed;
            if (s.packed)
                packed = s.packed->acquire([&](void* to) {
                    cpu::Rows rows(w, w.shape());
                    fillWeights(p->weights, s.in, s.out, [&](std::int64_t n, float* row) { rows.load(n, s.in, row); },
                                static_cast<std::uint16_t*>(to));
                });
            if (packed) {
                weights = packed.get();
            } else if (w.dtype() == mx::bfloat16 && w.flags().row_contiguous) {
                p = s.plain.get();
                weights = w.data<void>();
            } else {
                auto* converted = static_cast<std::uint16_t*>(weightScratch.reserve(p->weights.get_size()));
                cpu::Rows rows(w, w.shape());
                fillWeights(p->weights, s.in, s.out, [&](std::int64_t n, float* row) { rows.load(n, s.in, row); },
                            converted);
                weights = converted;
            }
            multiply(*p, src, weights, s.hasBias ? bias.data() : nullptr, dst);
        }

        if (!direct) {
            auto* result = static_cast<const float*>(dst);
            auto* target = out.data<char>();
            parallelFor(s.rows, 64, [&](std::int64_t begin, std::int64_t end) {
                for (auto r = begin; r < end; ++r)
                    cpu::storeRow(result + r * s.out, s.out, out.dtype(), target + r * s.out * out.itemsize());
            });
        }
    }

    // One product of a plan: src (bfloat16 rows) · weights (the plan's layout) (+ bias) → dst.
    static void multiply(const Plan& p, const void* src, const void* weights, const float* bias, void* dst) {
        const auto& engine = onednn::engine();
        std::unordered_map<int, dnnl::memory> args{
            {DNNL_ARG_SRC, dnnl::memory(p.src, engine, const_cast<void*>(src))},
            {DNNL_ARG_WEIGHTS, dnnl::memory(p.weights, engine, const_cast<void*>(weights))},
            {DNNL_ARG_DST, dnnl::memory(p.dst, engine, dst)}};
        if (bias) args.emplace(DNNL_ARG_BIAS, dnnl::memory(p.bias, engine, const_cast<float*>(bias)));
        onednn::execute(p.primitive, args);
    }

    // A quantized weight never exists dequantized whole: a panel of its features at
    // a time is dequantized on every core straight into the blocked layout, in
    // scratch that is reused (and stays in the last-level cache), and multiplied in
    // by one product on every core; its columns of the result are then copied into
    // place. dst: rows × out, bfloat16 or float32 as the plans write.
    static void quantizedPanels(const Setup& s, const std::vector<mx::array>& in, const void* src,
                                const std::vector<float>& bias, void* dst) {
        PackedRows rows(in[1], in[2], in[3], s.groupSize, s.bits);
        Scratch panelWeights, panelResult;
        const std::size_t item = s.panel->dst.data_type() == dt::bf16 ? 2 : 4;
        for (std::int64_t first = 0; first < s.out; first += s.panelFeatures) {
            const std::int64_t count = std::min(s.panelFeatures, s.out - first);
            const Plan& p = count == s.panelFeatures ? *s.panel : *s.lastPanel;
            auto* weights = static_cast<std::uint16_t*>(panelWeights.reserve(p.weights.get_size()));
            fillWeights(p.weights, s.in, count, [&](std::int64_t n, float* row) { rows.load(first + n, row); },
                        weights);
            auto* result = static_cast<char*>(panelResult.reserve(std::size_t(s.rows * count) * item));
            multiply(p, src, weights, s.hasBias ? bias.data() + first : nullptr, result);
            auto* target = static_cast<char*>(dst);
            parallelFor(s.rows, 64, [&](std::int64_t begin, std::int64_t end) {
                for (auto r = begin; r < end; ++r)
                    std::memcpy(target + (r * s.out + first) * item, result + r * count * item, count * item);
            });
        }
    }

    std::shared_ptr<Setup> setup_;
};

// Features of a quantized weight's panel: about kPanelBytes of the blocked
// bfloat16 layout, a multiple of 64 (whole blocks of it), never more than there are.
constexpr std::int64_t kPanelBytes = std::int64_t(8) << 20;

std::int64_t panelFeatures(std::int64_t in, std::int64_t out) {
    return std::min(out, std::max<std::int64_t>(64, kPanelBytes / (in * 2) / 64 * 64));
}

bool usable(const std::shared_ptr<const Plan>& p) {
    return p && onednn::nativeBfloat16Implementation(p->implementation);
}

// Plans the product; nothing when oneDNN has no native kernel for it.
std::optional<mx::array> product(std::shared_ptr<Bfloat16Product::Setup> s, const mx::array& x,
                                 std::vector<mx::array> inputs, const std::optional<mx::array>& bias,
                                 mx::Dtype outType) {
    const dt dstType = outType == mx::bfloat16 ? dt::bf16 : dt::f32;
    if (s->groupSize > 0) {
        s->panelFeatures = panelFeatures(s->in, s->out);
        s->panel = plan(s->rows, s->in, s->panelFeatures, true, bias.has_value(), dstType);
        if (!usable(s->panel)) return std::nullopt;
        s->lastPanel = s->panel;
        if (const auto rest = s->out % s->panelFeatures; rest != 0) {
            s->lastPanel = plan(s->rows, s->in, rest, true, bias.has_value(), dstType);
            if (!usable(s->lastPanel)) return std::nullopt;
        }
        s->blocked = s->panel;
    } else {
        s->blocked = plan(s->rows, s->in, s->out, true, bias.has_value(), dstType);
        if (!usable(s->blocked)) return std::nullopt;
    }
    // A dense weight the store has no room to pack is read as stored.
    if (s->groupSize == 0) {
        s->plain = plan(s->rows, s->in, s->out, false, bias.has_value(), dstType);
        if (!usable(s->plain)) return std::nullopt;
    }
    s->hasBias = bias.has_value();
    if (bias) inputs.push_back(*bias);
    inputs.insert(inputs.begin(), x);
    auto shape = x.shape();
    shape.back() = int(s->out);
    return mx::array(shape, outType, std::make_shared<Bfloat16Product>(mx::default_stream(mx::Device::cpu), s),
                     std::move(inputs));
}

bool handledOperands(const mx::array& x, const std::optional<mx::array>& bias, std::int64_t in, std::int64_t out,
                     mx::Dtype outType) {
    return x.ndim() >= 1 && x.shape(-1) == in && x.size() > 0 && out > 0 && cpu::handled(x.dtype()) &&
           cpu::handled(outType) && (!bias || (cpu::handled(bias->dtype()) && bias->size() == std::size_t(out)));
}

}  // namespace

std::optional<mx::array> bfloat16LinearProduct(const mx::array& x, const mx::array& w,
                                               const std::optional<mx::array>& bias, mx::Dtype outType) {
    if (w.ndim() != 2 || !cpu::handled(w.dtype()) || !handledOperands(x, bias, w.shape(1), w.shape(0), outType))
        return std::nullopt;
    auto s = std::make_shared<Bfloat16Product::Setup>();
    s->in = w.shape(1);
    s->out = w.shape(0);
    s->rows = std::int64_t(x.size()) / s->in;
    // A stored weight (already evaluated, as a loaded layer's is) is packed once.
    if (s->rows >= kPackMinRows && w.is_available() && w.flags().row_contiguous)
        s->packed = packedForm(w, blockedWeightLayout(s->in, s->out));
    return product(s, x, {w}, bias, outType);
}

std::optional<mx::array> bfloat16QuantizedProduct(const mx::array& x, const mx::array& w, const mx::array& scales,
                                                  const mx::array& biases, int groupSize, int bits,
                                                  const std::optional<mx::array>& bias, mx::Dtype outType) {
    if (!packedEvenly(w, scales, biases, groupSize, bits)) return std::nullopt;
    const std::int64_t in = std::int64_t(scales.shape(1)) * groupSize, out = w.shape(0);
    if (!handledOperands(x, bias, in, out, outType)) return std::nullopt;
    auto s = std::make_shared<Bfloat16Product::Setup>();
    s->in = in;
    s->out = out;
    s->rows = std::int64_t(x.size()) / in;
    s->groupSize = groupSize;
    s->bits = bits;
    return product(s, x, {w, scales, biases}, bias, outType);
}

std::string bfloat16ProductImplementation(int rows, int in, int out) {
    auto p = plan(rows, in, out, true, false, dt::bf16);
    return p->implementation;
}

}  // namespace kit::nn
