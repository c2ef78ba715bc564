#include "kit/nn/conversion.h"

#include <cstdint>
#include <cstring>

#include "kit/nn/compute.h"
#include "kit/nn/cpu_kernel.h"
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
            parallelFor(std::int64_t(x.size()), kCastGrain, [&](std::int64_t begin, std::int64_t end) {
                thread_local std::vector<float> buffer;
                buffer.resize(std::size_t(end - begin));
                cpu::loadRow(src + begin * x.itemsize(), x.dtype(), end - begin, 1, buffer.data());
                cpu::storeRow(buffer.data(), end - begin, out.dtype(), dst + begin * outItem);
            });
            return;
        }
        // Any other layout: row by row along the last axis, through the array's strides.
        const std::int64_t width = x.ndim() ? x.shape(-1) : 1;
        const std::int64_t rows = width ? std::int64_t(x.size()) / width : 0;
        cpu::Rows source(x, x.ndim() ? x.shape() : mx::Shape{1});
        parallelFor(rows, std::max<std::int64_t>(1, kCastGrain / std::max<std::int64_t>(width, 1)),
                    [&](std::int64_t begin, std::int64_t end) {
                        thread_local std::vector<float> buffer;
                        buffer.resize(std::size_t(width));
                        for (auto r = begin; r < end; ++r) {
                            source.load(r, width, buffer.data());
                            cpu::storeRow(buffer.data(), width, out.dtype(), dst + r * width * outItem);
                        }
                    });
    }
};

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
            run(in[0], in[1], in[2], out[0], groupSize, bits);
        });
    }

private:
    static void run(const mx::array& w, const mx::array& scales, const mx::array& biases, mx::array& out,
                    int groupSize, int bits) {
        const std::int64_t rows = out.shape(0), width = out.shape(1), groups = width / groupSize;
        const std::int64_t words = w.shape(1);
        cpu::Rows scaleRows(scales, scales.shape()), biasRows(biases, biases.shape());
        const auto* packed = w.data<std::uint32_t>();
        const auto rowStride = w.strides()[0], wordStride = w.strides()[1];
        auto* dst = out.data<float>();
        parallelFor(rows, 8, [&](std::int64_t begin, std::int64_t end) {
            thread_local std::vector<float> scale, bias;
            thread_local std::vector<std::uint32_t> row;
            scale.resize(groups);
            bias.resize(groups);
            row.resize(words);
            for (auto r = begin; r < end; ++r) {
                const std::uint32_t* source = packed + r * rowStride;
                if (wordStride != 1) {
                    for (std::int64_t i = 0; i < words; ++i) row[i] = source[i * wordStride];
                    source = row.data();
                }
                scaleRows.load(r, groups, scale.data());
                biasRows.load(r, groups, bias.data());
                unpack(source, bits, groupSize, groups, scale.data(), bias.data(), dst + r * width);
            }
        });
    }

    // One row: element i of group g is scale[g] · q_i + bias[g], q_i read little-endian
    // from the packed words (bits-wide fields, lowest first).
    static void unpack(const std::uint32_t* words, int bits, int groupSize, std::int64_t groups, const float* scale,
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

    KIT_NN_VECTOR static void affine8(const std::uint8_t* q, int n, float scale, float bias, float* dst) {
        for (int j = 0; j < n; ++j) dst[j] = scale * float(q[j]) + bias;
    }

    int groupSize_, bits_;
};

}  // namespace

mx::array castFloat(const mx::array& x, mx::Dtype dtype) {
    if (x.dtype() == dtype) return x;
    if (!onCpu() || !cpu::handled(x.dtype()) || !cpu::handled(dtype)) return mx::astype(x, dtype);
    return mx::array(x.shape(), dtype, std::make_shared<CastFloat>(mx::default_stream(mx::Device::cpu)), {x});
}

mx::array dequantizeAffine(const mx::array& w, const mx::array& scales, const mx::array& biases, int groupSize,
                           int bits) {
    const bool packedEvenly = bits == 2 || bits == 4 || bits == 8;
    if (!onCpu() || !packedEvenly || w.ndim() != 2 || w.dtype() != mx::uint32 || !cpu::handled(scales.dtype()) ||
        !cpu::handled(biases.dtype()) || scales.shape() != biases.shape() || scales.ndim() != 2 ||
        scales.shape(0) != w.shape(0) || std::int64_t(scales.shape(1)) * groupSize != std::int64_t(w.shape(1)) * 32 / bits)
        return mx::dequantize(w, castFloat(scales, mx::float32), castFloat(biases, mx::float32), groupSize, bits,
                              "affine", std::nullopt, mx::float32);
    mx::Shape shape{w.shape(0), w.shape(1) * 32 / bits};
    return mx::array(shape, mx::float32,
                     std::make_shared<DequantizeAffine>(mx::default_stream(mx::Device::cpu), groupSize, bits),
                     {w, scales, biases});
}

}  // namespace kit::nn
