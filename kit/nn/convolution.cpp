#include "kit/nn/convolution.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kit/nn/compute.h"
#include "kit/nn/conversion.h"
#include "kit/nn/cpu_kernel.h"
#include "kit/nn/onednn.h"
#include "kit/nn/packed_store.h"
#include "kit/nn/plan_cache.h"
#include "kit/nn/scratch.h"
#include "kit/nn/shape_text.h"
#include "kit/nn/thread_pool.h"

namespace kit::nn {

namespace {

// The unfolded input of one band of output pixels takes at most this much.
constexpr std::int64_t kBandBytes = std::int64_t(64) << 20;

struct ConvPlan {
    int strideH, strideW, padH, padW;
    bool hasBias;
};

class UnfoldedConv : public cpu::Kernel {
public:
    UnfoldedConv(mx::Stream stream, ConvPlan plan) : Kernel(stream), plan_(plan) {}
    const char* name() const override { return "kit::nn::UnfoldedConv"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        auto& o = static_cast<const UnfoldedConv&>(other).plan_;
        return plan_.strideH == o.strideH && plan_.strideW == o.strideW && plan_.padH == o.padH &&
               plan_.padW == o.padW && plan_.hasBias == o.hasBias;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        dispatch(inputs, outputs, [plan = plan_](auto& in, auto& out) { run(plan, in, out[0]); });
    }

private:
    static void run(const ConvPlan& plan, const std::vector<mx::array>& in, mx::array& out) {
        const auto &x = in[0], &w = in[1];  // w: float32, row-contiguous [Cout, kh, kw, Cin]
        const int height = x.shape(1), width = x.shape(2), channels = x.shape(3);
        const int outputs = w.shape(0), kh = w.shape(1), kw = w.shape(2);
        const int outH = out.shape(1), outW = out.shape(2);
        const std::int64_t depth = std::int64_t(kh) * kw * channels;
        const std::int64_t pixels = std::int64_t(out.size()) / outputs;
        const std::int64_t band = std::clamp<std::int64_t>(kBandBytes / (depth * 4), 64, pixels);
        cpu::Rows source(x, x.shape());
        std::vector<float> bias(std::size_t(outputs), 0.0f);
        if (plan.hasBias) cpu::Rows(in[2], mx::Shape{outputs}).load(0, outputs, bias.data());
        std::vector<float> columns(std::size_t(band * depth)), products(std::size_t(band * outputs));
        auto* dst = out.data<char>();
        const auto outRowBytes = std::int64_t(outputs) * out.itemsize();

        for (std::int64_t first = 0; first < pixels; first += band) {
            const std::int64_t count = std::min(band, pixels - first);
            // Unfold: row p holds the kh·kw input pixels output pixel first + p sees (zeros outside).
            parallelFor(count, 16, [&](std::int64_t begin, std::int64_t end) {
                for (auto p = begin; p < end; ++p) {
                    const std::int64_t pixel = first + p;
                    const int ow = int(pixel % outW), oh = int(pixel / outW % outH);
                    const std::int64_t b = pixel / outW / outH;
                    float* row = columns.data() + p * depth;
                    for (int i = 0; i < kh; ++i) {
                        const int ih = oh * plan.strideH - plan.padH + i;
                        for (int j = 0; j < kw; ++j) {
                            const int iw = ow * plan.strideW - plan.padW + j;
                            float* tap = row + (std::int64_t(i) * kw + j) * channels;
                            if (ih < 0 || ih >= height || iw < 0 || iw >= width)
                                std::fill(tap, tap + channels, 0.0f);
                            else
                                source.load((b * height + ih) * width + iw, channels, tap);
                        }
                    }
                }
            });
            // The band's product on the BLAS's threads (the pool sleeps meanwhile).
            cpu::gemm(true, int(count), outputs, int(depth), 1.0f, columns.data(), int(depth), w.data<float>(),
                      int(depth), 0.0f, products.data(), outputs);
            parallelFor(count, 64, [&](std::int64_t begin, std::int64_t end) {
                for (auto p = begin; p < end; ++p) {
                    float* row = products.data() + p * outputs;
                    if (plan.hasBias)
                        for (int c = 0; c < outputs; ++c) row[c] += bias[c];
                    cpu::storeRow(row, outputs, out.dtype(), dst + (first + p) * outRowBytes);
                }
            });
        }
    }

    ConvPlan plan_;
};

// ---- Convolutions through oneDNN ----

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// What a convolution primitive depends on: N, H, W, Cin, Cout, kh, kw, strides,
// padding, the operand type (bfloat16 or float32), the bias and the result type.
using ShapeKey = std::array<std::int64_t, 11>;
using PlanKey = std::tuple<ShapeKey, dt, bool, dt>;

// A band of output rows of one image in the kernel's blocked layout: the input
// rows it reads reordered in (channels-last `src` into `kernelSrc`), the
// convolution, its rows reordered out (`kernelDst` into channels-last `dst`).
struct BandShape {
    dnnl::memory::desc src, dst, kernelSrc, kernelDst;
    dnnl::convolution_forward primitive;
    dnnl::reorder toKernel, fromKernel;
};

struct Band {
    std::int64_t inFirst, outFirst;  // first input and output row
    std::size_t shape;               // into OnednnPlan::bandShapes
};

struct OnednnPlan {
    dnnl::memory::desc src, weights, bias, dst;  // src and dst channels last (NHWC)
    dnnl::convolution_forward primitive;
    std::string implementation;  // empty: oneDNN has no kernel for it
    // The kernel's SSE instructions read and write 16-byte aligned memory (MLX's
    // buffers are aligned to 8 bytes only).
    bool alignedOperands = false;
    // Not empty where the kernel runs on its blocked layout, band by band.
    std::vector<BandShape> bandShapes;
    std::vector<Band> bands;
    std::size_t bandSrcBytes = 0, bandDstBytes = 0;  // the largest band's blocked buffers
};

// oneDNN's direct float32 kernel for AVX2 reads and writes channels-last about
// half as fast as its own blocked layout (nChw8c), which pays for reordering the
// input in and the result out many times over (bench/README.md, `conv`).
bool prefersBlockedLayout(const std::string& implementation) { return implementation == "jit:avx2"; }

// The blocked input of one band takes about this much: a band's two buffers add
// little to the decoder's peak.
constexpr std::int64_t kBlockedBandBytes = std::int64_t(16) << 20;

// Plans kept for reuse: each image size adds one per layer shape.
constexpr std::size_t kMaxPlans = 128;

std::shared_ptr<const OnednnPlan> onednnPlan(const PlanKey& key) {
    static PlanCache<PlanKey, std::shared_ptr<const OnednnPlan>> plans(kMaxPlans);
    return plans.get(key, [&]() -> std::shared_ptr<const OnednnPlan> {
        const auto& [shape, operand, hasBias, dstType] = key;
        const auto [batch, height, width, channels, outputs, kh, kw, strideH, strideW, padH, padW] = shape;
        const std::int64_t outH = (height + 2 * padH - kh) / strideH + 1,
                           outW = (width + 2 * padW - kw) / strideW + 1;
        auto p = std::make_shared<OnednnPlan>();
        p->src = dnnl::memory::desc({batch, channels, height, width}, operand, tag::nhwc);
        p->weights = dnnl::memory::desc({outputs, channels, kh, kw}, operand, tag::any);
        p->dst = dnnl::memory::desc({batch, outputs, outH, outW}, dstType, tag::nhwc);
        if (hasBias) p->bias = dnnl::memory::desc({outputs}, dt::f32, tag::a);
        const auto& engine = onednn::engine();
        // Padding on the right as on the left (oneDNN, like MLX, drops what a
        // stride does not reach); rows above and below as given.
        auto primitiveDesc = [&](const dnnl::memory::desc& src, const dnnl::memory::desc& dst, std::int64_t top,
                                 std::int64_t bottom) {
            const auto kind = dnnl::prop_kind::forward_inference;
            const auto algorithm = dnnl::algorithm::convolution_direct;
            const dnnl::memory::dims strides{strideH, strideW}, left{top, padW}, right{bottom, padW};
            auto desc = hasBias ? dnnl::convolution_forward::desc(kind, algorithm, src, p->weights, p->bias, dst,
                                                                  strides, left, right)
                                : dnnl::convolution_forward::desc(kind, algorithm, src, p->weights, dst, strides,
                                                                  left, right);
            return dnnl::convolution_forward::primitive_desc(desc, onednn::attributes(), engine);
        };
        auto blockedAlike = [](const dnnl::memory::desc& like) {
            return dnnl::memory::desc(like.dims(), like.data_type(), tag::any);
        };
        // Bands of output rows of one image whose input takes about kBlockedBandBytes
        // in the blocked layout, each with the padding rows it reaches; bands of one
        // shape share a primitive. False when a band's kernel would not be a blocked
        // one reading the weight in `weights`.
        auto planBands = [&](const dnnl::memory::desc& weights) {
            const std::int64_t rowBytes = width * ((channels + 15) / 16 * 16) * std::int64_t(sizeof(float));
            const std::int64_t rowsPerBand =
                std::clamp<std::int64_t>(kBlockedBandBytes / (rowBytes * strideH), 1, outH);
            std::map<std::array<std::int64_t, 4>, std::size_t> shapes;  // in rows, out rows, top, bottom
            for (std::int64_t first = 0; first < outH; first += rowsPerBand) {
                const std::int64_t rows = std::min(rowsPerBand, outH - first);
                const std::int64_t low = first * strideH - padH, high = (first + rows - 1) * strideH - padH + kh - 1;
                const std::int64_t inFirst = std::max<std::int64_t>(low, 0);
                const std::int64_t inRows = std::min(high, height - 1) - inFirst + 1;
                const std::array<std::int64_t, 4> bandKey{inRows, rows, inFirst - low,
                                                          std::max<std::int64_t>(high - (height - 1), 0)};
                auto [it, added] = shapes.emplace(bandKey, p->bandShapes.size());
                if (added) {
                    BandShape band;
                    band.src = dnnl::memory::desc({1, channels, inRows, width}, operand, tag::nhwc);
                    band.dst = dnnl::memory::desc({1, outputs, rows, outW}, dstType, tag::nhwc);
                    auto pd = primitiveDesc(blockedAlike(band.src), blockedAlike(band.dst), bandKey[2], bandKey[3]);
                    if (std::string(pd.impl_info_str()).find("ref") != std::string::npos ||
                        pd.weights_desc() != weights || pd.src_desc() == band.src || pd.dst_desc() == band.dst)
                        return false;
                    band.kernelSrc = pd.src_desc();
                    band.kernelDst = pd.dst_desc();
                    band.primitive = dnnl::convolution_forward(pd);
                    band.toKernel = onednn::reorder(band.src, band.kernelSrc);
                    band.fromKernel = onednn::reorder(band.kernelDst, band.dst);
                    p->bandSrcBytes = std::max(p->bandSrcBytes, band.kernelSrc.get_size());
                    p->bandDstBytes = std::max(p->bandDstBytes, band.kernelDst.get_size());
                    p->bandShapes.push_back(std::move(band));
                }
                p->bands.push_back({inFirst, first, it->second});
            }
            return true;
        };
        try {
            auto pd = primitiveDesc(p->src, p->dst, padH, padH);
            p->implementation = pd.impl_info_str();
            if (operand == dt::f32 && prefersBlockedLayout(p->implementation)) {
                auto whole = primitiveDesc(blockedAlike(p->src), blockedAlike(p->dst), padH, padH);
                if (planBands(whole.weights_desc())) {
                    pd = whole;
                    p->implementation = std::string(whole.impl_info_str()) + ", blocked layout in bands";
                } else {
                    p->bandShapes.clear();
                    p->bands.clear();
                }
            }
            p->weights = pd.weights_desc();
            p->alignedOperands = p->implementation.find("sse41") != std::string::npos;
            // Bands run their own primitives; the whole image's would never run.
            if (p->bands.empty()) p->primitive = dnnl::convolution_forward(pd);
        } catch (const dnnl::error&) {
            p->implementation.clear();
            p->bandShapes.clear();
            p->bands.clear();
        }
        return p;
    });
}

// An MLX weight [Cout, kh, kw, Cin] as oneDNN sees it (dims O, I, H, W), by its own strides.
dnnl::memory::desc storedWeightLayout(const mx::array& w) {
    const auto& st = w.strides();
    return dnnl::memory::desc({w.shape(0), w.shape(3), w.shape(1), w.shape(2)},
                              w.dtype() == mx::bfloat16 ? dt::bf16 : dt::f32,
                              dnnl::memory::dims{st[0], st[3], st[1], st[2]});
}

// Writes weight `w` (float32 or bfloat16) into `layout` at `dst` with oneDNN's reorder.
void reorderWeights(const mx::array& w, const dnnl::memory::desc& layout, void* dst) {
    const auto& engine = onednn::engine();
    dnnl::memory from(storedWeightLayout(w), engine, const_cast<void*>(w.data<void>())), to(layout, engine, dst);
    onednn::execute(onednn::reorder(from.get_desc(), to.get_desc()), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}});
}

// A convolution through oneDNN. Inputs: x [B, H, W, Cin], the weight, the optional bias.
class OnednnConv : public cpu::Kernel {
public:
    struct Setup {
        std::shared_ptr<const OnednnPlan> plan;
        std::shared_ptr<PackedForm> packed;  // a stored weight's packed form
        bool bfloat16, hasBias;
    };

    OnednnConv(mx::Stream stream, std::shared_ptr<const Setup> setup) : Kernel(stream), setup_(std::move(setup)) {}
    const char* name() const override { return "kit::nn::OnednnConv"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        return setup_ == static_cast<const OnednnConv&>(other).setup_;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        dispatch(inputs, outputs, [setup = setup_](auto& in, auto& out) { run(*setup, in, out[0]); });
    }

private:
    static void run(const Setup& s, const std::vector<mx::array>& in, mx::array& out) {
        const auto &x = in[0], &w = in[1];
        const auto operand = s.bfloat16 ? mx::bfloat16 : mx::float32;
        auto misaligned = [&](const void* data) {
            return s.plan->alignedOperands && reinterpret_cast<std::uintptr_t>(data) % 16 != 0;
        };
        // x as dense NHWC rows of the operand type: as it is, or converted (or
        // copied into aligned memory) on every core.
        Scratch xScratch;
        const void* src = x.data<void>();
        if (x.dtype() != operand || !x.flags().row_contiguous || misaligned(src)) {
            const std::int64_t channels = x.shape(3);
            const std::int64_t rows = std::int64_t(x.size()) / std::max<std::int64_t>(channels, 1);
            const auto rowBytes = channels * mx::size_of(operand);
            auto* converted = static_cast<std::byte*>(xScratch.reserve(std::size_t(rows * rowBytes)));
            cpu::Rows source(x, x.shape());
            const PerThread<float> buffers{std::size_t(channels)};
            parallelFor(rows, 64, [&](std::int64_t begin, std::int64_t end) {
                float* row = buffers.mine();
                for (auto r = begin; r < end; ++r) {
                    source.load(r, channels, row);
                    cpu::storeRow(row, channels, operand, converted + r * rowBytes);
                }
            });
            src = converted;
        }
        // The weight: packed once, or reordered now into scratch.
        Scratch weightScratch;
        std::shared_ptr<const void> packed;
        if (s.packed) packed = s.packed->acquire([&](void* dst) { reorderWeights(w, s.plan->weights, dst); });
        const void* weights = packed.get();
        if (!packed) {
            weights = weightScratch.reserve(s.plan->weights.get_size());
            reorderWeights(w, s.plan->weights, const_cast<void*>(weights));
        }
        std::vector<float> bias;
        if (s.hasBias) {
            bias.resize(std::size_t(w.shape(0)));
            cpu::Rows(in[2], mx::Shape{w.shape(0)}).load(0, w.shape(0), bias.data());
        }
        // Results of another type than the plan's (float16; bfloat16 on the float32
        // path), or for a kernel that needs aligned memory, pass through float32 scratch.
        Scratch dstScratch;
        const bool direct = out.dtype() == (s.plan->dst.data_type() == dt::bf16 ? mx::bfloat16 : mx::float32) &&
                            !misaligned(out.data<void>());
        void* dst = direct ? out.data<void>() : dstScratch.reserve(out.size() * sizeof(float));

        const auto& engine = onednn::engine();
        const auto& p = *s.plan;
        if (!p.bands.empty()) {
            runBands(p, src, weights, s.hasBias ? bias.data() : nullptr, dst);
        } else {
            std::unordered_map<int, dnnl::memory> args{
                {DNNL_ARG_SRC, dnnl::memory(p.src, engine, const_cast<void*>(src))},
                {DNNL_ARG_WEIGHTS, dnnl::memory(p.weights, engine, const_cast<void*>(weights))},
                {DNNL_ARG_DST, dnnl::memory(p.dst, engine, dst)}};
            if (s.hasBias) args.emplace(DNNL_ARG_BIAS, dnnl::memory(p.bias, engine, bias.data()));
            onednn::execute(p.primitive, args);
        }

        if (!direct) {
            const std::int64_t outputs = out.shape(3), rows = std::int64_t(out.size()) / outputs;
            auto* target = out.data<char>();
            const auto* result = static_cast<const float*>(dst);
            parallelFor(rows, 64, [&](std::int64_t begin, std::int64_t end) {
                for (auto r = begin; r < end; ++r)
                    cpu::storeRow(result + r * outputs, outputs, out.dtype(),
                                  target + r * outputs * out.itemsize());
            });
        }
    }

    // Image by image and band by band: the band's input rows into the kernel's
    // layout, the convolution, its output rows back into channels-last `dst`.
    static void runBands(const OnednnPlan& p, const void* src, const void* weights, const float* bias, void* dst) {
        const auto& engine = onednn::engine();
        const auto srcDims = p.src.dims(), dstDims = p.dst.dims();  // N, C, H, W
        const std::int64_t srcRow = std::int64_t(p.src.get_size()) / (srcDims[0] * srcDims[2]);
        const std::int64_t dstRow = std::int64_t(p.dst.get_size()) / (dstDims[0] * dstDims[2]);
        Scratch srcScratch, dstScratch;
        void* blockedSrc = srcScratch.reserve(p.bandSrcBytes);
        void* blockedDst = dstScratch.reserve(p.bandDstBytes);
        dnnl::memory weightMemory(p.weights, engine, const_cast<void*>(weights));
        std::optional<dnnl::memory> biasMemory;
        if (bias) biasMemory.emplace(p.bias, engine, const_cast<float*>(bias));
        for (std::int64_t image = 0; image < srcDims[0]; ++image) {
            const auto* imageSrc = static_cast<const std::byte*>(src) + image * srcDims[2] * srcRow;
            auto* imageDst = static_cast<std::byte*>(dst) + image * dstDims[2] * dstRow;
            for (const auto& band : p.bands) {
                const auto& shape = p.bandShapes[std::size_t(band.shape)];
                dnnl::memory in(shape.src, engine, const_cast<std::byte*>(imageSrc + band.inFirst * srcRow));
                dnnl::memory blockedIn(shape.kernelSrc, engine, blockedSrc);
                dnnl::memory blockedOut(shape.kernelDst, engine, blockedDst);
                dnnl::memory out(shape.dst, engine, imageDst + band.outFirst * dstRow);
                onednn::execute(shape.toKernel, {{DNNL_ARG_FROM, in}, {DNNL_ARG_TO, blockedIn}});
                std::unordered_map<int, dnnl::memory> args{
                    {DNNL_ARG_SRC, blockedIn}, {DNNL_ARG_WEIGHTS, weightMemory}, {DNNL_ARG_DST, blockedOut}};
                if (biasMemory) args.emplace(DNNL_ARG_BIAS, *biasMemory);
                onednn::execute(shape.primitive, args);
                onednn::execute(shape.fromKernel, {{DNNL_ARG_FROM, blockedOut}, {DNNL_ARG_TO, out}});
            }
        }
    }

    std::shared_ptr<const Setup> setup_;
};

// Whether `implementation` may run: in bfloat16 only oneDNN's native kernels, in
// float32 anything but its reference kernels.
bool runnable(const OnednnPlan& plan, bool bfloat16) {
    if (plan.implementation.empty()) return false;
    return bfloat16 ? onednn::nativeBfloat16Implementation(plan.implementation)
                    : plan.implementation.find("ref") == std::string::npos;
}

// The plan of a convolution with results in `outType`: bfloat16 results straight
// from a bfloat16 kernel; on the float32 path always float32 (oneDNN's float32
// kernels without bfloat16 instructions write no bfloat16, and a plan asking for
// it would find only a reference kernel).
PlanKey planKey(const mx::Shape& x, const mx::Shape& w, bool hasBias, std::pair<int, int> stride,
                std::pair<int, int> padding, bool bfloat16, mx::Dtype outType) {
    ShapeKey shape{x[0], x[1], x[2], x[3], w[0], w[1], w[2], stride.first, stride.second, padding.first,
                   padding.second};
    return {shape, bfloat16 ? dt::bf16 : dt::f32, hasBias, bfloat16 && outType == mx::bfloat16 ? dt::bf16 : dt::f32};
}

}  // namespace

mx::array unfoldedConv2d(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                         std::pair<int, int> stride, std::pair<int, int> padding, mx::Dtype outType) {
    auto fallback = [&] {
        auto y = mx::conv2d(castFloat(x, mx::float32), castFloat(w, mx::float32), stride, padding);
        if (bias) y = mx::add(y, castFloat(*bias, mx::float32));
        return castFloat(y, outType);
    };
    if (x.ndim() != 4 || w.ndim() != 4 || x.shape(3) != w.shape(3))
        throw std::invalid_argument("conv2d: input " + shapeText(x.shape()) + " and weight " + shapeText(w.shape()) +
                                    " must be [B, H, W, Cin] and [Cout, kh, kw, Cin]");
    if (!onCpu() || !cpu::handled(x.dtype()) || !cpu::handled(w.dtype()) || !cpu::handled(outType) ||
        (bias && !cpu::handled(bias->dtype())) || stride.first < 1 || stride.second < 1)
        return fallback();
    const int outH = (x.shape(1) + 2 * padding.first - w.shape(1)) / stride.first + 1;
    const int outW = (x.shape(2) + 2 * padding.second - w.shape(2)) / stride.second + 1;
    if (outH <= 0 || outW <= 0 || x.shape(0) == 0 || x.shape(3) == 0 || w.shape(0) == 0) return fallback();
    std::vector<mx::array> inputs{x, mx::contiguous(castFloat(w, mx::float32))};
    if (bias) inputs.push_back(*bias);
    ConvPlan plan{stride.first, stride.second, padding.first, padding.second, bias.has_value()};
    return mx::array({x.shape(0), outH, outW, w.shape(0)}, outType,
                     std::make_shared<UnfoldedConv>(mx::default_stream(mx::Device::cpu), plan), std::move(inputs));
}

}  // namespace kit::nn

namespace kit::nn {

std::optional<mx::array> onednnConv2d(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                                      std::pair<int, int> stride, std::pair<int, int> padding, mx::Dtype outType,
                                      bool bfloat16) {
    if (x.ndim() != 4 || w.ndim() != 4 || x.shape(3) != w.shape(3) || stride.first < 1 || stride.second < 1 ||
        padding.first < 0 || padding.second < 0)
        return std::nullopt;
    if (!cpu::handled(x.dtype()) || !cpu::handled(w.dtype()) || !cpu::handled(outType) ||
        (bias && (!cpu::handled(bias->dtype()) || bias->size() != std::size_t(w.shape(0)))))
        return std::nullopt;
    const int outH = (x.shape(1) + 2 * padding.first - w.shape(1)) / stride.first + 1;
    const int outW = (x.shape(2) + 2 * padding.second - w.shape(2)) / stride.second + 1;
    if (outH <= 0 || outW <= 0 || x.size() == 0 || w.size() == 0) return std::nullopt;
    auto setup = std::make_shared<OnednnConv::Setup>();
    setup->plan = onednnPlan(planKey(x.shape(), w.shape(), bias.has_value(), stride, padding, bfloat16, outType));
    if (!runnable(*setup->plan, bfloat16)) return std::nullopt;
    setup->bfloat16 = bfloat16;
    setup->hasBias = bias.has_value();
    // The weight in a dtype oneDNN reorders from (float16 through float32).
    auto weight = w.dtype() == mx::bfloat16 || w.dtype() == mx::float32 ? w : castFloat(w, mx::float32);
    // A stored weight (already evaluated, as a loaded layer's is) is packed once,
    // at its stored size: a weight of another type than the kernel's operands (a
    // bfloat16 one on the float32 path) is reordered per call instead, never
    // widened for good.
    const bool storedSize = weight.dtype() == (bfloat16 ? mx::bfloat16 : mx::float32);
    if (storedSize && weight.is_available() && weight.flags().row_contiguous)
        setup->packed = packedForm(weight, setup->plan->weights);
    std::vector<mx::array> inputs{x, weight};
    if (bias) inputs.push_back(*bias);
    return mx::array({x.shape(0), outH, outW, w.shape(0)}, outType,
                     std::make_shared<OnednnConv>(mx::default_stream(mx::Device::cpu), setup), std::move(inputs));
}

std::string onednnConvImplementation(const mx::Shape& input, const mx::Shape& weight, std::pair<int, int> stride,
                                     std::pair<int, int> padding, bool bfloat16) {
    return onednnPlan(planKey(input, weight, false, stride, padding, bfloat16, bfloat16 ? mx::bfloat16 : mx::float32))
        ->implementation;
}

mx::array cpuConv2d(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                    std::pair<int, int> stride, std::pair<int, int> padding, mx::Dtype outType) {
    if (bfloat16Products())
        if (auto y = onednnConv2d(x, w, bias, stride, padding, outType, true)) return *y;
    if (kOnednnFloat32Convolutions)
        if (auto y = onednnConv2d(x, w, bias, stride, padding, outType, false)) return *y;
    return unfoldedConv2d(x, w, bias, stride, padding, outType);
}

}  // namespace kit::nn
