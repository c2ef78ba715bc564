#include "kit/nn/conversion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kit/nn/compute.h"
#include "kit/nn/cpu_kernel.h"
#include "kit/nn/onednn.h"
#include "kit/nn/scratch.h"
#include "kit/nn/strip_product.h"
#include "kit/nn/thread_pool.h"

namespace kit::nn {

namespace {

// Elements a thread converts at a time: large enough to amortise the claim, small
// enough to keep every core busy on a layer.
constexpr std::int64_t kCastGrain = 1 << 16;

class CastFloat : public cpu::Kernel {
public:
    using Kernel::Kernel;
    const char* name() const override { return "kit::nn::CastFloat"; }
    bool is_equivalent(const mx::Primitive&) const override { return true; }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        dispatch(inputs, outputs, [](auto& in, auto& out) { run(in[0], out[0]); });
    }

private:
    static void run(const mx::array& x, mx::array& out) {
        auto* dst = out.data<char>();
        const auto outItem = out.itemsize();
        if (x.flags().row_contiguous) {
            const char* src = x.data<char>();
            const PerThread<float> buffers{std::size_t(std::min<std::int64_t>(kCastGrain, std::int64_t(x.size())))};
            parallelFor(std::int64_t(x.size()), kCastGrain, [&](std::int64_t begin, std::int64_t end) {
                float* buffer = buffers.mine();
                cpu::loadRow(src + begin * x.itemsize(), x.dtype(), end - begin, 1, buffer);
                cpu::storeRow(buffer, end - begin, out.dtype(), dst + begin * outItem);
            });
            return;
        }
        // Any other layout: row by row along the last axis, through the array's strides.
        const std::int64_t width = x.ndim() ? x.shape(-1) : 1;
        const std::int64_t rows = width ? std::int64_t(x.size()) / width : 0;
        cpu::Rows source(x, x.ndim() ? x.shape() : mx::Shape{1});
        const PerThread<float> buffers{std::size_t(width)};
        parallelFor(rows, std::max<std::int64_t>(1, kCastGrain / std::max<std::int64_t>(width, 1)),
                    [&](std::int64_t begin, std::int64_t end) {
                        float* buffer = buffers.mine();
                        for (auto r = begin; r < end; ++r) {
                            source.load(r, width, buffer);
                            cpu::storeRow(buffer, width, out.dtype(), dst + r * width * outItem);
                        }
                    });
    }
};

// One row of a packed weight: element i of group g is scale[g] · q_i + bias[g], q_i
// read little-endian from the packed words (bits-wide fields, lowest first).
KIT_NN_VECTOR void affine8(const std::uint8_t* q, int n, float scale, float bias, float* dst) {
    for (int j = 0; j < n; ++j) dst[j] = scale * float(q[j]) + bias;
}

void unpackRow(const std::uint32_t* words, int bits, int groupSize, std::int64_t groups, const float* scale,
               const float* bias, float* dst) {
    if (bits == 8) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
        for (std::int64_t g = 0; g < groups; ++g)
            affine8(bytes + g * groupSize, groupSize, scale[g], bias[g], dst + g * groupSize);
        return;
    }
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::int64_t g = 0; g < groups; ++g) {
        for (int j = 0; j < groupSize; ++j) {
            std::int64_t i = g * groupSize + j, bit = i * bits;
            std::uint64_t pair = words[bit / 32];
            if (bit % 32 + bits > 32) pair |= std::uint64_t(words[bit / 32 + 1]) << 32;
            dst[i] = scale[g] * float((pair >> (bit % 32)) & mask) + bias[g];
        }
    }
}

KIT_NN_VECTOR float dot(const float* a, const float* b, std::int64_t n) {
    float partial[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) partial[j] += a[i + j] * b[i + j];
    float sum = 0;
    for (; i < n; ++i) sum += a[i] * b[i];
    for (float p : partial) sum += p;
    return sum;
}

class DequantizeAffine : public cpu::Kernel {
public:
    DequantizeAffine(mx::Stream stream, int groupSize, int bits) : Kernel(stream), groupSize_(groupSize), bits_(bits) {}
    const char* name() const override { return "kit::nn::DequantizeAffine"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        auto& o = static_cast<const DequantizeAffine&>(other);
        return groupSize_ == o.groupSize_ && bits_ == o.bits_;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        dispatch(inputs, outputs, [groupSize = groupSize_, bits = bits_](auto& in, auto& out) {
            PackedRows rows(in[0], in[1], in[2], groupSize, bits);
            auto* dst = out[0].template data<float>();
            const auto width = rows.width();
            parallelFor(out[0].shape(0), 8, [&](std::int64_t begin, std::int64_t end) {
                for (auto r = begin; r < end; ++r) rows.load(r, dst + r * width);
            });
        });
    }

private:
    int groupSize_, bits_;
};

// y [rows, count] = x [rows, width] · w [count, width]ᵀ in float32 through oneDNN's
// matmul, on the pool's OpenMP threads (so the panels' dequantization and their
// products take turns on one set of threads; OpenBLAS's own threads would spin
// against it between panels). oneDNN's primitive cache keeps the kernels of the
// shapes seen.
void onednnPanelProduct(std::int64_t rows, std::int64_t count, std::int64_t width, const float* x, const float* w,
                        float* y) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    dnnl::memory::desc a({rows, width}, dt::f32, tag::ab), b({width, count}, dt::f32, tag::ba),
        c({rows, count}, dt::f32, tag::ab);
    const auto& engine = onednn::engine();
    onednn::useComputeThreads();
    dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), onednn::attributes(), engine);
    onednn::execute(dnnl::matmul(pd), {{DNNL_ARG_SRC, dnnl::memory(a, engine, const_cast<float*>(x))},
                                       {DNNL_ARG_WEIGHTS, dnnl::memory(b, engine, const_cast<float*>(w))},
                                       {DNNL_ARG_DST, dnnl::memory(c, engine, y)}});
}

// The weight of a tiled or panel product as rows of float32: packed words,
// scales and biases (groupSize > 0) or a dense weight [out, in] of any float dtype.
class WeightRows {
public:
    WeightRows(const std::vector<mx::array>& in, int groupSize, int bits) {
        if (groupSize > 0) {
            packed_.emplace(in[1], in[2], in[3], groupSize, bits);
            width_ = packed_->width();
        } else {
            dense_.emplace(in[1], in[1].shape());
            width_ = in[1].shape(1);
        }
    }
    std::int64_t width() const { return width_; }
    /// Row n (one output feature) into `dst` (width() values).
    void load(std::int64_t n, float* dst) const {
        if (packed_)
            packed_->load(n, dst);
        else
            dense_->load(n, width_, dst);
    }

private:
    std::optional<PackedRows> packed_;
    std::optional<cpu::Rows> dense_;
    std::int64_t width_ = 0;
};

// x · Wᵀ (+ bias) with W converted a part at a time, never as a whole. Inputs: x,
// then the weight (packed words, scales, biases; or the dense weight), then the
// optional bias.
// - A handful of rows of x: each thread unpacks (or casts) a run of the weight's
//   rows and takes dot products. Reads the stored weight once, on every core.
// - A float32 weight above kTiledProductMaxRows rows: one oneDNN float32 matmul
//   reads it as it is stored.
// - Otherwise, where the CPU runs kit/nn's strip product (AVX2 without AVX-512):
//   x packed once, each thread expanding strips of the weight straight into its
//   register kernel's layout (kit/nn/strip_product.h).
// Elsewhere (the baseline, AVX-512):
// - Up to kTiledProductMaxRows rows of x, tiles: each thread unpacks (or casts) a
//   cache-sized tile of the weight's rows into float32 and feeds it to a
//   single-threaded GEMM.
// - Above it, panels: a panel of the weight's rows (kPanelBytes of float32) is
//   unpacked on every core into a buffer that is reused, and one multithreaded
//   oneDNN float32 matmul multiplies all rows of x by it. Each panel is large enough that the
//   GEMM's own packing of x is spread over many columns, and small enough to stay
//   in the last-level cache between its unpacking and the GEMM; no fresh buffer
//   of the layer's size is written or faulted in.
class TiledWeightProduct : public cpu::Kernel {
public:
    // groupSize 0: a dense weight.
    TiledWeightProduct(mx::Stream stream, int groupSize, int bits, bool hasBias)
        : Kernel(stream),
          groupSize_(groupSize),
          bits_(bits),
          hasBias_(hasBias) {}
    const char* name() const override { return "kit::nn::TiledWeightProduct"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        auto& o = static_cast<const TiledWeightProduct&>(other);
        return groupSize_ == o.groupSize_ && bits_ == o.bits_ && hasBias_ == o.hasBias_;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        dispatch(inputs, outputs, [groupSize = groupSize_, bits = bits_, hasBias = hasBias_](auto& in, auto& out) {
            run(in, out[0], groupSize, bits, hasBias);
        });
    }

private:
    static void run(const std::vector<mx::array>& in, mx::array& out, int groupSize, int bits, bool hasBias) {
        const WeightRows weight(in, groupSize, bits);
        const std::int64_t width = weight.width();
        const std::int64_t features = out.shape(-1);
        const std::int64_t rows = std::int64_t(out.size()) / std::max<std::int64_t>(features, 1);
        std::vector<float> bias(std::size_t(features), 0.0f);
        if (hasBias) cpu::Rows(in.back(), mx::Shape{int(features)}).load(0, features, bias.data());
        auto* dst = out.data<char>();
        const auto item = out.itemsize();
        const auto outType = out.dtype();
        // Row r of the features [first, first + count) into the result.
        const PerThread<float> biased(hasBias ? std::size_t(features) : 0);
        auto storeRow = [&](const float* values, std::int64_t first, std::int64_t count, std::int64_t r) {
            if (hasBias) {
                float* row = biased.mine();
                for (std::int64_t j = 0; j < count; ++j) row[j] = values[j] + bias[std::size_t(first + j)];
                values = row;
            }
            cpu::storeRow(values, count, outType, dst + (r * features + first) * item);
        };
        // The same for row r of y [rows, count].
        auto store = [&](const float* y, std::int64_t first, std::int64_t count, std::int64_t r) {
            storeRow(y + r * count, first, count, r);
        };

        const bool wholeFloat32 = rows > kTiledProductMaxRows && groupSize == 0 && in[1].dtype() == mx::float32 &&
                                  in[1].flags().row_contiguous;
        if (!wholeFloat32 && rows >= kStripProductMinRows && stripProductRuns()) {
            // x is read straight into the strip product's packed layout.
            std::optional<StripFiller> strips;
            if (groupSize > 0 && bits == 8) strips = eightBitStrips(in[1], in[2], in[3], groupSize);
            if (!strips)
                strips = stripsOfRows(width, [&weight](std::int64_t n, float* row) { weight.load(n, row); });
            stripProduct(cpu::Rows(in[0], in[0].shape()), rows, width, features, *strips, storeRow);
            return;
        }

        // x as row-contiguous float32: as it is when it already is, else converted
        // into scratch.
        Scratch converted;
        const float* xs;
        if (in[0].dtype() == mx::float32 && in[0].flags().row_contiguous) {
            xs = in[0].data<float>();
        } else {
            auto* rowsOfX = static_cast<float*>(converted.reserve(std::size_t(rows * width) * sizeof(float)));
            cpu::Rows xRows(in[0], in[0].shape());
            parallelFor(rows, 64, [&](std::int64_t begin, std::int64_t end) {
                for (auto r = begin; r < end; ++r) xRows.load(r, width, rowsOfX + r * width);
            });
            xs = rowsOfX;
        }
        if (wholeFloat32) {
            // A float32 weight is read as it is stored, by one product over all of it.
            const bool direct = outType == mx::float32 && !hasBias;
            Scratch result;
            auto* y = direct ? out.data<float>()
                             : static_cast<float*>(result.reserve(std::size_t(rows * features) * sizeof(float)));
            onednnPanelProduct(rows, features, width, xs, in[1].data<float>(), y);
            if (!direct)
                parallelFor(rows, 16, [&](std::int64_t begin, std::int64_t end) {
                    for (auto r = begin; r < end; ++r) store(y, 0, features, r);
                });
            return;
        }
        if (rows > kTiledProductMaxRows) {
            const std::int64_t panel = panelFeatures(width, features);
            // From kit/nn's scratch pool: reused from product to product, given back after a request.
            Scratch panelWeights, panelResult;
            auto* w = static_cast<float*>(panelWeights.reserve(std::size_t(panel * width) * sizeof(float)));
            auto* y = static_cast<float*>(panelResult.reserve(std::size_t(rows * panel) * sizeof(float)));
            for (std::int64_t first = 0; first < features; first += panel) {
                const std::int64_t count = std::min(panel, features - first);
                parallelFor(count, 4, [&](std::int64_t begin, std::int64_t end) {
                    for (auto i = begin; i < end; ++i) weight.load(first + i, w + i * width);
                });
                onednnPanelProduct(rows, count, width, xs, w, y);
                parallelFor(rows, 16, [&](std::int64_t begin, std::int64_t end) {
                    for (auto r = begin; r < end; ++r) store(y, first, count, r);
                });
            }
            return;
        }
        if (rows < kStripProductMinRows) {
            constexpr std::int64_t kGrain = 32;
            const PerThread<float> buffers{std::size_t(width + rows * kGrain)};
            parallelFor(features, kGrain, [&](std::int64_t begin, std::int64_t end) {
                float* w = buffers.mine();
                float* y = w + width;
                for (auto n = begin; n < end; ++n) {
                    weight.load(n, w);
                    for (std::int64_t r = 0; r < rows; ++r)
                        y[r * (end - begin) + (n - begin)] = dot(xs + r * width, w, width) + bias[n];
                }
                for (std::int64_t r = 0; r < rows; ++r)
                    cpu::storeRow(y + r * (end - begin), end - begin, outType, dst + (r * features + begin) * item);
            });
            return;
        }
        const std::int64_t tile = std::clamp<std::int64_t>(kTileBytes / (width * 4), 16, 128);
        SingleThreadedBlas oneThreadEach;
        const PerThread<float> buffers{std::size_t((width + rows) * tile)};
        parallelFor((features + tile - 1) / tile, 1, [&](std::int64_t begin, std::int64_t end) {
            float* w = buffers.mine();
            float* y = w + tile * width;
            for (auto t = begin; t < end; ++t) {
                const std::int64_t first = t * tile, count = std::min(tile, features - first);
                for (std::int64_t i = 0; i < count; ++i) weight.load(first + i, w + i * width);
                cpu::gemm(true, int(rows), int(count), int(width), 1.0f, xs, int(width), w, int(width), 0.0f, y,
                          int(count));
                for (std::int64_t r = 0; r < rows; ++r) store(y, first, count, r);
            }
        });
    }

    // Features of a panel: about kPanelBytes of float32 weight rows, a multiple of
    // 16 (whole vectors of the GEMM's kernels), never more than there are.
    static std::int64_t panelFeatures(std::int64_t width, std::int64_t features) {
        const std::int64_t panel = std::max<std::int64_t>(16, kPanelBytes / (width * 4) / 16 * 16);
        return std::min(panel, features);
    }

    static constexpr std::int64_t kTileBytes = std::int64_t(1) << 20;
    static constexpr std::int64_t kPanelBytes = std::int64_t(8) << 20;

    int groupSize_, bits_;
    bool hasBias_;
};

}  // namespace

bool packedEvenly(const mx::array& w, const mx::array& scales, const mx::array& biases, int groupSize, int bits) {
    return (bits == 2 || bits == 4 || bits == 8) && w.ndim() == 2 && w.dtype() == mx::uint32 &&
           cpu::handled(scales.dtype()) && cpu::handled(biases.dtype()) && scales.shape() == biases.shape() &&
           scales.ndim() == 2 && scales.shape(0) == w.shape(0) &&
           std::int64_t(scales.shape(1)) * groupSize == std::int64_t(w.shape(1)) * 32 / bits;
}

PackedRows::PackedRows(const mx::array& w, const mx::array& scales, const mx::array& biases, int groupSize, int bits)
    : words_(w.data<std::uint32_t>()),
      rowStride_(w.strides()[0]),
      wordStride_(w.strides()[1]),
      wordCount_(w.shape(1)),
      groups_(scales.shape(1)),
      groupSize_(groupSize),
      bits_(bits),
      scales_(scales, scales.shape()),
      biases_(biases, biases.shape()),
      groupValues_(std::size_t(2 * groups_)),
      gatheredWords_(wordStride_ != 1 ? std::size_t(wordCount_) : 0) {}

void PackedRows::load(std::int64_t r, float* dst) const {
    float* scale = groupValues_.mine();
    float* bias = scale + groups_;
    const std::uint32_t* source = words_ + r * rowStride_;
    if (wordStride_ != 1) {
        std::uint32_t* row = gatheredWords_.mine();
        for (std::int64_t i = 0; i < wordCount_; ++i) row[i] = source[i * wordStride_];
        source = row;
    }
    scales_.load(r, groups_, scale);
    biases_.load(r, groups_, bias);
    unpackRow(source, bits_, groupSize_, groups_, scale, bias, dst);
}

mx::array castFloat(const mx::array& x, mx::Dtype dtype) {
    if (x.dtype() == dtype) return x;
    if (!onCpu() || !cpu::handled(x.dtype()) || !cpu::handled(dtype)) return mx::astype(x, dtype);
    return mx::array(x.shape(), dtype, std::make_shared<CastFloat>(mx::default_stream(mx::Device::cpu)), {x});
}

mx::array dequantizeAffine(const mx::array& w, const mx::array& scales, const mx::array& biases, int groupSize,
                           int bits) {
    if (!onCpu() || !packedEvenly(w, scales, biases, groupSize, bits))
        return mx::dequantize(w, castFloat(scales, mx::float32), castFloat(biases, mx::float32), groupSize, bits,
                              "affine", std::nullopt, mx::float32);
    mx::Shape shape{w.shape(0), w.shape(1) * 32 / bits};
    return mx::array(shape, mx::float32,
                     std::make_shared<DequantizeAffine>(mx::default_stream(mx::Device::cpu), groupSize, bits),
                     {w, scales, biases});
}

std::optional<mx::array> quantizedTiledProduct(const mx::array& x, const mx::array& w, const mx::array& scales,
                                               const mx::array& biases, int groupSize, int bits,
                                               const std::optional<mx::array>& bias, mx::Dtype outType) {
    if (!onCpu() || !packedEvenly(w, scales, biases, groupSize, bits) || !cpu::handled(x.dtype()) || x.ndim() < 1 ||
        std::int64_t(x.shape(-1)) != std::int64_t(scales.shape(1)) * groupSize || !cpu::handled(outType) ||
        (bias && (!cpu::handled(bias->dtype()) || bias->size() != std::size_t(w.shape(0)))))
        return std::nullopt;
    auto shape = x.shape();
    shape.back() = w.shape(0);
    std::vector<mx::array> inputs{x, w, scales, biases};
    if (bias) inputs.push_back(*bias);
    return mx::array(
        shape, outType,
        std::make_shared<TiledWeightProduct>(mx::default_stream(mx::Device::cpu), groupSize, bits, bias.has_value()),
        std::move(inputs));
}

std::optional<mx::array> tiledLinearProduct(const mx::array& x, const mx::array& w,
                                            const std::optional<mx::array>& bias, mx::Dtype outType) {
    if (!onCpu() || w.ndim() != 2 || x.ndim() < 1 || x.shape(-1) != w.shape(1) || !cpu::handled(x.dtype()) ||
        !cpu::handled(w.dtype()) || !cpu::handled(outType) ||
        (bias && (!cpu::handled(bias->dtype()) || bias->size() != std::size_t(w.shape(0)))))
        return std::nullopt;
    auto shape = x.shape();
    shape.back() = w.shape(0);
    std::vector<mx::array> inputs{x, w};
    if (bias) inputs.push_back(*bias);
    return mx::array(shape, outType,
                     std::make_shared<TiledWeightProduct>(mx::default_stream(mx::Device::cpu), 0, 0, bias.has_value()),
                     std::move(inputs));
}

}  // namespace kit::nn
