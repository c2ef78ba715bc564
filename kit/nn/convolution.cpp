#include "kit/nn/convolution.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kit/nn/compute.h"
#include "kit/nn/conversion.h"
#include "kit/nn/cpu_kernel.h"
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
