/*
 * Supplies the row arithmetic for CPU kernels: a row of float32, bfloat16 or float16 is widened to
 * a float32 buffer, worked on there, and narrowed again on the way out. Rows turns a flat row
 * number into an address inside a possibly broadcast array, and elementStride_ matches the stride
 * that loadRow takes. The numeric loops between loading and storing see float32 only, so dtype
 * dispatch happens once per row, not per element. The functions keep no state between calls.
 */
#include "kit/nn/cpu_kernel.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <mlx/types/half_types.h>

namespace kit::nn::cpu {

// The same three dtypes that loadRow and storeRow accept; they throw on others, so a dtype added
// here needs a branch in both.
bool handled(mx::Dtype dtype) { return dtype == mx::float32 || dtype == mx::bfloat16 || dtype == mx::float16; }

void Kernel::eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
    throw std::runtime_error(std::string(name()) + ": a CPU kernel; GPU devices use MLX's own operations");
}

namespace {

// A bfloat16 is the upper half of a float32, so shifting it up by 16 bits widens it exactly,
// infinities and NaNs included.
KIT_NN_VECTOR void loadBf16(const std::uint16_t* src, std::int64_t n, float* dst) {
    for (std::int64_t i = 0; i < n; ++i) dst[i] = std::bit_cast<float>(std::uint32_t(src[i]) << 16);
}

KIT_NN_VECTOR void storeBf16(const float* src, std::int64_t n, std::uint16_t* dst) {
    for (std::int64_t i = 0; i < n; ++i) {
        auto u = std::bit_cast<std::uint32_t>(src[i]);
        // Rounds to nearest, ties to even: the kept half's lowest bit decides whether a tie
        // carries. 0x3f808000 becomes 0x3f80, while 0x3f818000 becomes 0x3f82. Finite values too
        // close to the float32 maximum carry into infinity.
        auto rounded = std::uint16_t((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
        // NaNs are replaced after rounding because the carry could destroy them: 0x7fffffff would
        // come out as 0x8000, which is minus zero.
        dst[i] = (u & 0x7fffffffu) > 0x7f800000u ? std::uint16_t(0x7fc0) : rounded;
    }
}

// Same rounding as storeBf16, but the result stays a float32; a NaN keeps its own bits.
KIT_NN_VECTOR void roundBf16(float* values, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        auto u = std::bit_cast<std::uint32_t>(values[i]);
        auto rounded = ((u + 0x7fffu + ((u >> 16) & 1u)) >> 16) << 16;
        values[i] = (u & 0x7fffffffu) > 0x7f800000u ? values[i] : std::bit_cast<float>(rounded);
    }
}

}  // namespace

// The stride counts elements, not bytes, and 0 repeats the first element n times, which is how a
// broadcast last axis is read. The destination is always contiguous.
void loadRow(const void* src, mx::Dtype dtype, std::int64_t n, std::int64_t stride, float* dst) {
    if (dtype == mx::float32) {
        auto* s = static_cast<const float*>(src);
        if (stride == 1)
            std::copy(s, s + n, dst);
        else
            for (std::int64_t i = 0; i < n; ++i) dst[i] = s[i * stride];
    } else if (dtype == mx::bfloat16) {
        auto* s = static_cast<const std::uint16_t*>(src);
        if (stride == 1)
            loadBf16(s, n, dst);
        else
            for (std::int64_t i = 0; i < n; ++i) dst[i] = bf16ToFloat(s[i * stride]);
    } else if (dtype == mx::float16) {
        auto* s = static_cast<const mx::float16_t*>(src);
        for (std::int64_t i = 0; i < n; ++i) dst[i] = float(s[i * stride]);
    } else {
        throw std::invalid_argument("kit::nn CPU kernel: unsupported dtype");
    }
}

void storeRow(const float* src, std::int64_t n, mx::Dtype dtype, void* dst) {
    if (dtype == mx::float32)
        std::copy(src, src + n, static_cast<float*>(dst));
    else if (dtype == mx::bfloat16)
        storeBf16(src, n, static_cast<std::uint16_t*>(dst));
    else if (dtype == mx::float16) {
        auto* d = static_cast<mx::float16_t*>(dst);
        for (std::int64_t i = 0; i < n; ++i) d[i] = mx::float16_t(src[i]);
    } else {
        throw std::invalid_argument("kit::nn CPU kernel: unsupported dtype");
    }
}

// Gives values the precision they would have after a store and reload, without leaving the float32
// buffer. Unlike storeRow, it leaves other dtypes untouched instead of throwing.
void roundRow(float* values, std::int64_t n, mx::Dtype dtype) {
    if (dtype == mx::bfloat16)
        roundBf16(values, n);
    else if (dtype == mx::float16)
        for (std::int64_t i = 0; i < n; ++i) values[i] = float(mx::float16_t(values[i]));
}

// Aligns the input's axes with the output's from the right, as broadcasting does, and gives stride
// 0 to missing or size-1 axes. base_ points into the array's buffer, so that buffer must outlive
// this object.
Rows::Rows(const mx::array& a, const mx::Shape& outShape)
    : base_(a.data<char>()),
      dtype_(a.dtype()),
      itemSize_(a.itemsize()),
      singleRow_(true) {
    const int outDims = int(outShape.size());
    const int offset = outDims - a.ndim();
    // The last axis: broadcast (stride 0) when the input has size 1 there.
    elementStride_ = a.ndim() == 0 || a.shape(-1) == 1 ? 0 : a.strides().back();
    for (int d = 0; d + 1 < outDims; ++d) {
        int inAxis = d - offset;
        std::int64_t stride = inAxis < 0 || a.shape(inAxis) == 1 ? 0 : a.strides()[inAxis];
        shape_.push_back(outShape[d]);
        strides_.push_back(stride);
        // Stays true only if no leading axis moves the address, so every output row reads the same
        // input row.
        if (stride != 0 && outShape[d] > 1) singleRow_ = false;
    }
}

const char* Rows::row(std::int64_t r) const {
    std::int64_t offset = 0;
    // Peels off indices from the innermost leading axis outwards, stopping once the rest are zero.
    // Input [3, 1, 5] broadcast to [2, 3, 4, 5] has strides 0, 5, 0; row 7 is index (0, 1, 3), so
    // the offset is 5 elements.
    for (int d = int(shape_.size()) - 1; d >= 0 && r > 0; --d) {
        offset += (r % shape_[d]) * strides_[d];
        r /= shape_[d];
    }
    return base_ + offset * itemSize_;
}

namespace {

// Eight float lanes (GCC's vector extension, so each clone uses its own registers:
// a scalar form's selects and integer steps keep the loops around it from
// vectorising).
using Floats = float __attribute__((vector_size(32)));
using Ints = int __attribute__((vector_size(32)));

// exp(x) for finite x ≥ −87.3 by Cody–Waite reduction and Cephes' polynomial;
// below that (−inf included) 0. F, I: float and int, or Floats and Ints (the same
// steps lane by lane).
template <class F, class I>
inline F expOf(F x) {
    const float lo = -87.3365f, hi = 88.7228f;
    // The lower bound keeps n at −126 or more, so the scale built below is a normal float.
    F clamped = x < lo ? F{} + lo : x;
    clamped = clamped > hi ? F{} + hi : clamped;
    // n = round(x·log2 e) by adding 1.5·2²³: the sum's low mantissa bits hold the
    // integer (a branch-free rounding, so the loops around this vectorise).
    const float magic = 12582912.0f;
    F shifted = clamped * 1.44269504088896341f + magic;
    // Needs the addition and subtraction done as written; reassociating them would cancel the
    // rounding.
    F fn = shifted - magic;
    I n = std::bit_cast<I>(shifted) - std::bit_cast<I>(F{} + magic);
    // ln 2 is subtracted in two parts: the first has few enough bits that its product with fn is
    // exact, and the second restores the remainder. For x = 1, fn is 1 and r is about 0.30685.
    F r = clamped - fn * 0.693359375f - fn * -2.12194440e-4f;
    F z = r * r;
    F p = ((((1.9875691500e-4f * r + 1.3981999507e-3f) * r + 8.3334519073e-3f) * r + 4.1665795894e-2f) * r +
           1.6666665459e-1f) *
              r +
          5.0000001201e-1f;
    p = p * z + r + 1.0f;
    // Builds 2^n directly in the exponent field. For x = 1 that is 2, times a polynomial value of
    // about 1.35914, giving 2.71828.
    F scale = std::bit_cast<F>((n + 127) << 23);
    return x < lo ? F{} : p * scale;
}

inline float expApprox(float x) { return expOf<float, int>(x); }
inline Floats expLanes(Floats x) { return expOf<Floats, Ints>(x); }

}  // namespace

// Writes exp(src[i] − shift) and returns the sum of what it wrote, 0 for an empty row. With the
// row's maximum as shift, the largest term is 1 and the exponentials cannot overflow.
KIT_NN_VECTOR float expShiftedSum(const float* src, std::int64_t n, float shift, float* dst) {
    // In place (dst == src) too: each block is read before it is written.
    Floats partial{};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Floats v;
        // memcpy because the row need not be aligned to the vector's 32 bytes.
        std::memcpy(&v, src + i, sizeof v);
        v = expLanes(v - shift);
        std::memcpy(dst + i, &v, sizeof v);
        partial += v;
    }
    float sum = 0;
    for (; i < n; ++i) {
        dst[i] = expApprox(src[i] - shift);
        sum += dst[i];
    }
    for (int j = 0; j < 8; ++j) sum += partial[j];
    return sum;
}

// Returns −infinity for an empty row. A NaN fails the comparison and is passed over, so it does
// not reach the result.
KIT_NN_VECTOR float rowMax(const float* values, std::int64_t n) {
    // Sixteen lanes at once (GCC's vector extension, so each variant uses its own
    // widest registers: the scalar form's compare-and-select does not vectorise).
    using Lanes = float __attribute__((vector_size(64)));
    const float lowest = -std::numeric_limits<float>::infinity();
    Lanes partial;
    for (int j = 0; j < 16; ++j) partial[j] = lowest;
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Lanes v;
        std::memcpy(&v, values + i, sizeof v);
        partial = v > partial ? v : partial;
    }
    float best = lowest;
    for (; i < n; ++i) best = values[i] > best ? values[i] : best;
    for (int j = 0; j < 16; ++j) best = partial[j] > best ? partial[j] : best;
    return best;
}

KIT_NN_VECTOR void scaleInPlace(float* values, std::int64_t n, float factor) {
    for (std::int64_t i = 0; i < n; ++i) values[i] *= factor;
}

KIT_NN_VECTOR void scaleInto(float* dst, const float* src, std::int64_t n, float factor) {
    for (std::int64_t i = 0; i < n; ++i) dst[i] = src[i] * factor;
}

KIT_NN_VECTOR void addInPlace(float* values, const float* add, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) values[i] += add[i];
}

// Computes x / (1 + exp(−x)). For large positive x the exponential becomes 0 and x comes back
// unchanged.
KIT_NN_VECTOR void siluRow(const float* x, std::int64_t n, float* dst) {
    // In place too, as expShiftedSum.
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Floats v;
        std::memcpy(&v, x + i, sizeof v);
        v = v / (1.0f + expLanes(-v));
        std::memcpy(dst + i, &v, sizeof v);
    }
    for (; i < n; ++i) dst[i] = x[i] / (1.0f + expApprox(-x[i]));
}

}  // namespace kit::nn::cpu
