#pragma once
// Building blocks of kit/nn's CPU kernels: the custom-primitive plumbing, dtype
// conversion of rows into float32 scratch and back, and row addressing that
// follows an array's own strides (transposed views, broadcasts). Used inside
// kit/nn only.

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

// Hot row loops are compiled for AVX-512, AVX2 and the baseline, chosen at load time.
// Under a sanitizer the choosing resolver would be instrumented and run before the
// sanitizer's runtime exists (a crash at load), so sanitized builds take the baseline.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KIT_NN_VECTOR
#else
#define KIT_NN_VECTOR __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

extern "C" {
// OpenBLAS's C interface (enumerations passed as their int values).
void cblas_sgemm(int order, int transA, int transB, int m, int n, int k, float alpha, const float* a, int lda,
                 const float* b, int ldb, float beta, float* c, int ldc);
}

namespace kit::nn::cpu {

namespace mx = mlx::core;

/// Row-major float32 c[m×n] = alpha · a[m×k] · b, b being [k×n] or, with
/// `transposeB`, [n×k]; through the BLAS on as many threads as it is set to.
inline void gemm(bool transposeB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                 float beta, float* c, int ldc) {
    constexpr int rowMajor = 101, noTrans = 111, trans = 112;
    cblas_sgemm(rowMajor, noTrans, transposeB ? trans : noTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

/// Whether the CPU kernels handle this dtype (float32, bfloat16, float16).
bool handled(mx::Dtype dtype);

/// A primitive that runs on the CPU device only. Subclasses implement eval_cpu
/// with dispatch(), which allocates the outputs and queues the work on the
/// stream's command encoder like MLX's own CPU primitives.
class Kernel : public mx::Primitive {
public:
    using Primitive::Primitive;
    void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override;

protected:
    /// Allocates `outputs` and queues work(inputs, outputs) on this primitive's
    /// stream. `work` must own everything it needs (the primitive may be gone
    /// when it runs); the arrays it gets are non-owning views the evaluation keeps alive.
    template <class Work>
    void dispatch(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs, Work work) {
        for (auto& out : outputs) out.set_data(mx::allocator::malloc(out.nbytes()));
        enqueue(inputs, outputs, std::move(work));
    }

    /// As dispatch(), but output 0 takes over the buffer of input `donor` when
    /// nothing else holds it and it has the output's layout and size (no fresh
    /// buffer and its page faults). `work` must then finish reading each row of the
    /// donor before it writes that row of the output.
    template <class Work>
    void dispatchInPlace(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs, int donor,
                         Work work) {
        const bool donate = donor >= 0 && donor < int(inputs.size()) && donatable(inputs[donor], outputs[0]);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (i == 0 && donate)
                outputs[0].copy_shared_buffer(inputs[donor]);
            else
                outputs[i].set_data(mx::allocator::malloc(outputs[i].nbytes()));
        }
        enqueue(inputs, outputs, std::move(work));
    }

private:
    static bool donatable(const mx::array& in, const mx::array& out) {
        return in.is_donatable() && in.flags().row_contiguous && in.dtype() == out.dtype() &&
               in.shape() == out.shape() && in.data_size() == out.size();
    }

    template <class Work>
    void enqueue(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs, Work work) {
        auto& encoder = mx::cpu::get_command_encoder(stream());
        std::vector<mx::array> in, out;
        for (const auto& a : inputs) {
            encoder.set_input_array(a);
            in.push_back(mx::array::unsafe_weak_copy(a));
        }
        for (auto& a : outputs) {
            encoder.set_output_array(a);
            out.push_back(mx::array::unsafe_weak_copy(a));
        }
        encoder.dispatch(
            [work = std::move(work), in = std::move(in), out = std::move(out)]() mutable { work(in, out); });
    }
};

inline float bf16ToFloat(std::uint16_t bits) { return std::bit_cast<float>(std::uint32_t(bits) << 16); }

/// Round to nearest even, NaN kept (as MLX's bfloat16 does).
inline std::uint16_t floatToBf16(float value) {
    auto u = std::bit_cast<std::uint32_t>(value);
    if ((u & 0x7fffffffu) > 0x7f800000u) return 0x7fc0;
    return std::uint16_t((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

/// n elements at `src` (element stride `stride`, dtype `dtype`) into float32 `dst`.
void loadRow(const void* src, mx::Dtype dtype, std::int64_t n, std::int64_t stride, float* dst);
/// n float32 values into `dst` (contiguous, dtype `dtype`), rounded as MLX rounds.
void storeRow(const float* src, std::int64_t n, mx::Dtype dtype, void* dst);
/// Rounds n float32 values in place to what `dtype` holds (no-op for float32).
void roundRow(float* values, std::int64_t n, mx::Dtype dtype);

/// An array seen as rows along its last axis, broadcast to an output shape:
/// row r of the output's leading dimensions maps to the input's row by the
/// input's strides (0 along broadcast axes).
class Rows {
public:
    /// `outShape` is the broadcast output's shape (the last axis included).
    Rows(const mx::array& a, const mx::Shape& outShape);

    /// Pointer to the first element of output row r.
    const char* row(std::int64_t r) const;
    /// Loads row r's n values into float32 `dst`.
    void load(std::int64_t r, std::int64_t n, float* dst) const { loadRow(row(r), dtype_, n, elementStride_, dst); }
    /// Whether every output row reads the same input row (a vector broadcast over rows).
    bool singleRow() const { return singleRow_; }
    /// Row r's n values as float32: a pointer into the array itself when it holds
    /// them so (float32, unit stride), otherwise loaded into `scratch`.
    const float* floats(std::int64_t r, std::int64_t n, float* scratch) const {
        if (dtype_ == mx::float32 && elementStride_ == 1) return reinterpret_cast<const float*>(row(r));
        load(r, n, scratch);
        return scratch;
    }

private:
    const char* base_;
    mx::Dtype dtype_;
    std::int64_t itemSize_, elementStride_;
    std::vector<std::int64_t> shape_, strides_;  // leading output dims; input strides in elements
    bool singleRow_;
};

/// Runs a vectorised exp over n values: dst[i] = exp(src[i] − shift), returns their sum.
/// exp(−inf) is 0; accuracy is a few float32 ulps.
float expShiftedSum(const float* src, std::int64_t n, float shift, float* dst);

/// The largest of n values (−inf for none; NaN when one is NaN is not promised).
float rowMax(const float* values, std::int64_t n);

/// values[i] ·= factor.
void scaleInPlace(float* values, std::int64_t n, float factor);
/// dst[i] = src[i] · factor.
void scaleInto(float* dst, const float* src, std::int64_t n, float factor);
/// values[i] += add[i].
void addInPlace(float* values, const float* add, std::int64_t n);

/// dst[i] = x[i] · sigmoid(x[i]) computed with the same exp.
void siluRow(const float* x, std::int64_t n, float* dst);

}  // namespace kit::nn::cpu
