#include "kit/nn/fused.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/nn/activations.h"
#include "kit/nn/compute.h"
#include "kit/nn/cpu_kernel.h"
#include "kit/nn/shape_text.h"
#include "kit/nn/thread_pool.h"

namespace kit::nn {

namespace {

enum class RowOp { rmsNorm, modulate, gatedResidual, siluGate, rotary };

// What a row kernel computes and where the composed form rounds in between.
struct RowPlan {
    RowOp op;
    float eps = 0;
    mx::Dtype stage = mx::float32;   // rmsNorm: x·r before the weight; modulate: 1 + scale; siluGate: SiLU(a)
    mx::Dtype middle = mx::float32;  // modulate: x·(1 + scale) before the shift; gatedResidual: gate·x
};

// Values a thread claims at a time.
constexpr std::int64_t kRowGrainValues = 1 << 15;

KIT_NN_VECTOR float sumOfSquares(const float* x, std::int64_t n) {
    float partial[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) partial[j] += x[i + j] * x[i + j];
    float sum = 0;
    for (; i < n; ++i) sum += x[i] * x[i];
    for (float p : partial) sum += p;
    return sum;
}

KIT_NN_VECTOR void scaleRow(float* y, const float* x, float factor, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] * factor;
}

KIT_NN_VECTOR void multiplyRow(float* y, const float* a, const float* b, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = a[i] * b[i];
}

KIT_NN_VECTOR void addRow(float* y, const float* a, const float* b, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = a[i] + b[i];
}

KIT_NN_VECTOR void onePlusRow(float* y, const float* a, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = 1.0f + a[i];
}

KIT_NN_VECTOR void rotateRow(float* y, const float* x, const float* cosSin, std::int64_t n) {
    for (std::int64_t j = 0; j + 1 < n; j += 2) {
        float a = x[j], b = x[j + 1], c = cosSin[j], s = cosSin[j + 1];
        y[j] = a * c - b * s;
        y[j + 1] = a * s + b * c;
    }
}

class RowKernel : public cpu::Kernel {
public:
    RowKernel(mx::Stream stream, RowPlan plan) : Kernel(stream), plan_(plan) {}
    const char* name() const override { return "kit::nn::RowKernel"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        auto& o = static_cast<const RowKernel&>(other).plan_;
        return plan_.op == o.op && plan_.eps == o.eps && plan_.stage == o.stage && plan_.middle == o.middle;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        dispatch(inputs, outputs, [plan = plan_](auto& in, auto& out) { run(plan, in, out[0]); });
    }

private:
    static void run(const RowPlan& plan, const std::vector<mx::array>& inputs, mx::array& out) {
        const auto& shape = out.shape();
        const std::int64_t width = shape.back(), rows = width ? std::int64_t(out.size()) / width : 0;
        std::vector<cpu::Rows> sources;
        for (const auto& a : inputs) sources.emplace_back(a, shape);
        auto* dst = out.data<char>();
        const auto outRowBytes = width * out.itemsize();
        parallelFor(rows, std::max<std::int64_t>(1, kRowGrainValues / std::max<std::int64_t>(width, 1)),
                    [&](std::int64_t begin, std::int64_t end) {
                        thread_local std::vector<float> a, b, c, y;
                        for (auto* v : {&a, &b, &c, &y}) v->resize(std::size_t(width));
                        for (auto r = begin; r < end; ++r) {
                            sources[0].load(r, width, a.data());
                            switch (plan.op) {
                                case RowOp::rmsNorm: {
                                    float inverse =
                                        1.0f / std::sqrt(sumOfSquares(a.data(), width) / float(width) + plan.eps);
                                    scaleRow(y.data(), a.data(), inverse, width);
                                    if (sources.size() > 1) {
                                        cpu::roundRow(y.data(), width, plan.stage);
                                        sources[1].load(r, width, b.data());
                                        multiplyRow(y.data(), y.data(), b.data(), width);
                                    }
                                    break;
                                }
                                case RowOp::modulate:
                                    sources[1].load(r, width, b.data());
                                    onePlusRow(b.data(), b.data(), width);
                                    cpu::roundRow(b.data(), width, plan.stage);
                                    multiplyRow(y.data(), a.data(), b.data(), width);
                                    if (sources.size() > 2) {
                                        cpu::roundRow(y.data(), width, plan.middle);
                                        sources[2].load(r, width, c.data());
                                        addRow(y.data(), y.data(), c.data(), width);
                                    }
                                    break;
                                case RowOp::gatedResidual:  // a = residual, b = gate, c = x
                                    sources[1].load(r, width, b.data());
                                    sources[2].load(r, width, c.data());
                                    multiplyRow(y.data(), b.data(), c.data(), width);
                                    cpu::roundRow(y.data(), width, plan.middle);
                                    addRow(y.data(), a.data(), y.data(), width);
                                    break;
                                case RowOp::siluGate:
                                    cpu::siluRow(a.data(), width, y.data());
                                    cpu::roundRow(y.data(), width, plan.stage);
                                    sources[1].load(r, width, b.data());
                                    multiplyRow(y.data(), y.data(), b.data(), width);
                                    break;
                                case RowOp::rotary:
                                    sources[1].load(r, width, b.data());
                                    rotateRow(y.data(), a.data(), b.data(), width);
                                    break;
                            }
                            cpu::storeRow(y.data(), width, out.dtype(), dst + r * outRowBytes);
                        }
                    });
    }

    RowPlan plan_;
};

bool allHandled(std::initializer_list<const mx::array*> arrays) {
    for (const auto* a : arrays)
        if (!cpu::handled(a->dtype())) return false;
    return true;
}

mx::array rowKernel(const RowPlan& plan, mx::Shape shape, mx::Dtype dtype, std::vector<mx::array> inputs) {
    return mx::array(std::move(shape), dtype, std::make_shared<RowKernel>(mx::default_stream(mx::Device::cpu), plan),
                     std::move(inputs));
}

// Sums and sums of squares of one batch item's groups, over a slice of its positions.
class GroupNormKernel : public cpu::Kernel {
public:
    GroupNormKernel(mx::Stream stream, int groups, float eps, bool silu)
        : Kernel(stream),
          groups_(groups),
          eps_(eps),
          silu_(silu) {}
    const char* name() const override { return "kit::nn::GroupNorm"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        auto& o = static_cast<const GroupNormKernel&>(other);
        return groups_ == o.groups_ && eps_ == o.eps_ && silu_ == o.silu_;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        dispatch(inputs, outputs, [groups = groups_, eps = eps_, silu = silu_](auto& in, auto& out) {
            run(in, out[0], groups, eps, silu);
        });
    }

private:
    static constexpr std::int64_t kPositionsPerSlice = 256;

    static void run(const std::vector<mx::array>& inputs, mx::array& out, int groups, float eps, bool silu) {
        const auto& shape = out.shape();
        const std::int64_t channels = shape.back(), batch = shape.front();
        const std::int64_t positions = std::int64_t(out.size()) / channels / batch;
        const std::int64_t perGroup = channels / groups;
        const std::int64_t slices = (positions + kPositionsPerSlice - 1) / kPositionsPerSlice;
        cpu::Rows x(inputs[0], shape);

        // Pass 1: per (batch, slice), each group's sum and sum of squares (double).
        std::vector<double> partial(std::size_t(batch * slices * groups * 2));
        parallelFor(batch * slices, 1, [&](std::int64_t begin, std::int64_t end) {
            thread_local std::vector<float> row;
            row.resize(std::size_t(channels));
            for (auto item = begin; item < end; ++item) {
                const std::int64_t b = item / slices, slice = item % slices;
                double* sums = partial.data() + item * groups * 2;
                const auto first = slice * kPositionsPerSlice, last = std::min(positions, first + kPositionsPerSlice);
                for (auto p = first; p < last; ++p) {
                    x.load(b * positions + p, channels, row.data());
                    for (int g = 0; g < groups; ++g) {
                        const float* v = row.data() + g * perGroup;
                        float s = 0, q = 0;
                        for (std::int64_t i = 0; i < perGroup; ++i) {
                            s += v[i];
                            q += v[i] * v[i];
                        }
                        sums[2 * g] += s;
                        sums[2 * g + 1] += q;
                    }
                }
            }
        });
        // Each (batch, group)'s mean and 1/sqrt(var + eps), spread over its channels.
        std::vector<float> mean(std::size_t(batch * channels)), inverse(std::size_t(batch * channels));
        const double count = double(positions) * double(perGroup);
        for (std::int64_t b = 0; b < batch; ++b) {
            for (int g = 0; g < groups; ++g) {
                double s = 0, q = 0;
                for (std::int64_t slice = 0; slice < slices; ++slice) {
                    s += partial[std::size_t(((b * slices + slice) * groups + g) * 2)];
                    q += partial[std::size_t(((b * slices + slice) * groups + g) * 2 + 1)];
                }
                double m = s / count, var = std::max(0.0, q / count - m * m);
                float r = float(1.0 / std::sqrt(var + double(eps)));
                for (std::int64_t i = 0; i < perGroup; ++i) {
                    mean[std::size_t(b * channels + g * perGroup + i)] = float(m);
                    inverse[std::size_t(b * channels + g * perGroup + i)] = r;
                }
            }
        }
        // Pass 2: normalise, weight and bias, SiLU, row by row.
        std::optional<cpu::Rows> weight, bias;
        if (inputs.size() > 1) {
            weight.emplace(inputs[1], mx::Shape{channels});
            bias.emplace(inputs[2], mx::Shape{channels});
        }
        auto* dst = out.data<char>();
        const auto outRowBytes = channels * out.itemsize();
        parallelFor(batch * positions, std::max<std::int64_t>(1, kRowGrainValues / channels),
                    [&](std::int64_t begin, std::int64_t end) {
                        thread_local std::vector<float> row, w, bi, y;
                        for (auto* v : {&row, &w, &bi, &y}) v->resize(std::size_t(channels));
                        if (weight) {
                            weight->load(0, channels, w.data());
                            bias->load(0, channels, bi.data());
                        }
                        for (auto r = begin; r < end; ++r) {
                            const std::int64_t b = r / positions;
                            x.load(r, channels, row.data());
                            normaliseRow(row.data(), mean.data() + b * channels, inverse.data() + b * channels,
                                         channels);
                            if (weight) {
                                multiplyRow(row.data(), row.data(), w.data(), channels);
                                addRow(row.data(), row.data(), bi.data(), channels);
                            }
                            if (silu) {
                                cpu::roundRow(row.data(), channels, out.dtype());
                                cpu::siluRow(row.data(), channels, y.data());
                                cpu::storeRow(y.data(), channels, out.dtype(), dst + r * outRowBytes);
                            } else {
                                cpu::storeRow(row.data(), channels, out.dtype(), dst + r * outRowBytes);
                            }
                        }
                    });
    }

    KIT_NN_VECTOR static void normaliseRow(float* x, const float* mean, const float* inverse, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) x[i] = (x[i] - mean[i]) * inverse[i];
    }

    int groups_;
    float eps_;
    bool silu_;
};

}  // namespace

namespace composed {

mx::array rmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps) {
    return mx::fast::rms_norm(x, weight, eps);
}

mx::array modulate(const mx::array& x, const mx::array& scale, const std::optional<mx::array>& shift) {
    auto y = mx::multiply(x, mx::add(mx::array(1.0f, scale.dtype()), scale));
    return shift ? mx::add(y, *shift) : y;
}

mx::array gatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& x) {
    return mx::add(residual, mx::multiply(gate, x));
}

mx::array siluGate(const mx::array& a, const mx::array& b) { return mx::multiply(silu(a), b); }

mx::array rotaryInterleaved(const mx::array& x, const mx::array& freqs) {
    auto shape = x.shape();
    const int length = freqs.shape(0), half = freqs.shape(1);
    auto cos = mx::reshape(mx::take(freqs, 0, -1), {1, length, 1, half});  // [1, L, 1, D/2]
    auto sin = mx::reshape(mx::take(freqs, 1, -1), {1, length, 1, half});
    auto pairs = mx::reshape(x, {shape[0], shape[1], shape[2], shape[3] / 2, 2});  // [B, L, H, D/2, 2]
    auto a = mx::take(pairs, 0, -1), b = mx::take(pairs, 1, -1);
    auto real = mx::subtract(mx::multiply(a, cos), mx::multiply(b, sin));
    auto imaginary = mx::add(mx::multiply(a, sin), mx::multiply(b, cos));
    return mx::reshape(mx::stack({real, imaginary}, -1), shape);
}

mx::array groupNorm(const mx::array& x, int groups, const std::optional<mx::array>& weight,
                    const std::optional<mx::array>& bias, float eps, bool thenSilu) {
    auto shape = x.shape();
    int batch = shape.front(), channels = shape.back();
    // [B, positions, G, C/G]: the statistics run over positions and the group's channels.
    auto h = mx::reshape(mx::astype(x, mx::float32), {batch, -1, groups, channels / groups});
    auto mean = mx::mean(h, std::vector<int>{1, 3}, true);
    auto var = mx::var(h, std::vector<int>{1, 3}, true);
    h = mx::multiply(mx::subtract(h, mean), mx::rsqrt(mx::add(var, mx::array(eps))));
    auto y = mx::reshape(h, shape);
    if (weight) y = mx::add(mx::multiply(y, *weight), *bias);
    y = mx::astype(y, x.dtype());
    return thenSilu ? silu(y) : y;
}

}  // namespace composed

mx::array rmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps) {
    if (x.ndim() == 0) throw std::invalid_argument("rmsNorm: input must have at least one axis");
    if (weight && (weight->ndim() != 1 || weight->shape(0) != x.shape(-1)))
        throw std::invalid_argument("rmsNorm: weight " + shapeText(weight->shape()) + " does not match input " +
                                    shapeText(x.shape()));
    if (!onCpu() || !cpu::handled(x.dtype()) || (weight && !cpu::handled(weight->dtype())) || x.size() == 0)
        return composed::rmsNorm(x, weight, eps);
    auto outType = weight ? mx::promote_types(x.dtype(), weight->dtype()) : x.dtype();
    std::vector<mx::array> inputs{x};
    if (weight) inputs.push_back(*weight);
    return rowKernel({RowOp::rmsNorm, eps, outType}, x.shape(), outType, std::move(inputs));
}

mx::array modulate(const mx::array& x, const mx::array& scale, const std::optional<mx::array>& shift) {
    if (!onCpu() || !allHandled({&x, &scale}) || (shift && !cpu::handled(shift->dtype())))
        return composed::modulate(x, scale, shift);
    auto shape = mx::broadcast_shapes(x.shape(), scale.shape());
    auto middle = mx::promote_types(x.dtype(), scale.dtype());
    auto outType = middle;
    std::vector<mx::array> inputs{x, scale};
    if (shift) {
        shape = mx::broadcast_shapes(shape, shift->shape());
        outType = mx::promote_types(middle, shift->dtype());
        inputs.push_back(*shift);
    }
    if (shape.empty() || mx::Shape(shape).back() == 0) return composed::modulate(x, scale, shift);
    return rowKernel({RowOp::modulate, 0, scale.dtype(), middle}, shape, outType, std::move(inputs));
}

mx::array gatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& x) {
    if (!onCpu() || !allHandled({&residual, &gate, &x})) return composed::gatedResidual(residual, gate, x);
    auto shape = mx::broadcast_shapes(mx::broadcast_shapes(residual.shape(), gate.shape()), x.shape());
    if (shape.empty() || shape.back() == 0) return composed::gatedResidual(residual, gate, x);
    auto middle = mx::promote_types(gate.dtype(), x.dtype());
    return rowKernel({RowOp::gatedResidual, 0, middle, middle}, shape, mx::promote_types(residual.dtype(), middle),
                     {residual, gate, x});
}

mx::array siluGate(const mx::array& a, const mx::array& b) {
    if (!onCpu() || !allHandled({&a, &b})) return composed::siluGate(a, b);
    auto shape = mx::broadcast_shapes(a.shape(), b.shape());
    if (shape.empty() || shape.back() == 0) return composed::siluGate(a, b);
    return rowKernel({RowOp::siluGate, 0, a.dtype()}, shape, mx::promote_types(a.dtype(), b.dtype()), {a, b});
}

mx::array rotaryInterleaved(const mx::array& x, const mx::array& freqs) {
    if (x.ndim() != 4 || x.shape(3) % 2 != 0 || freqs.ndim() != 3 || freqs.shape(2) != 2 ||
        freqs.shape(0) != x.shape(1) || freqs.shape(1) * 2 != x.shape(3))
        throw std::invalid_argument("rotaryInterleaved: x " + shapeText(x.shape()) + " and freqs " +
                                    shapeText(freqs.shape()) + " must be [B, L, heads, D] and [L, D/2, 2]");
    if (!onCpu() || !allHandled({&x, &freqs}) || x.size() == 0) return composed::rotaryInterleaved(x, freqs);
    // (cos, sin) pairs line up with the interleaved pairs of a head's features.
    auto cosSin = mx::reshape(freqs, {1, x.shape(1), 1, x.shape(3)});
    return rowKernel({RowOp::rotary}, x.shape(), mx::promote_types(x.dtype(), freqs.dtype()), {x, cosSin});
}

mx::array groupNorm(const mx::array& x, int groups, const std::optional<mx::array>& weight,
                    const std::optional<mx::array>& bias, float eps, bool thenSilu) {
    if (x.ndim() < 2 || groups <= 0 || x.shape(-1) % groups != 0)
        throw std::invalid_argument("groupNorm: input " + shapeText(x.shape()) + " does not split into " +
                                    std::to_string(groups) + " groups");
    if (weight.has_value() != bias.has_value()) throw std::invalid_argument("groupNorm: weight and bias go together");
    if (!onCpu() || !cpu::handled(x.dtype()) || (weight && !allHandled({&*weight, &*bias})) || x.size() == 0)
        return composed::groupNorm(x, groups, weight, bias, eps, thenSilu);
    std::vector<mx::array> inputs{x};
    if (weight) inputs.insert(inputs.end(), {*weight, *bias});
    return mx::array(x.shape(), x.dtype(),
                     std::make_shared<GroupNormKernel>(mx::default_stream(mx::Device::cpu), groups, eps, thenSilu),
                     std::move(inputs));
}

}  // namespace kit::nn
