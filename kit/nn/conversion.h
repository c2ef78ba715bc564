#pragma once
// Conversions a product pays before its GEMM, on every core: float dtypes to one
// another, and affine-quantized weights to dense float32. On a GPU device (or for
// dtypes the kernels do not handle) MLX's own operations run.

#include <cstdint>
#include <optional>

#include <mlx/mlx.h>

#include "kit/nn/cpu_kernel.h"
#include "kit/nn/thread_pool.h"

namespace kit::nn {

namespace mx = mlx::core;

/// x as `dtype` (float32, bfloat16 and float16 either way); x itself when it
/// already is. The result is row-contiguous; rounding is MLX's (nearest even).
mx::array castFloat(const mx::array& x, mx::Dtype dtype);

/// The dense float32 matrix [out, in] of a weight quantized by mx::quantize in
/// affine mode: packed words w [out, in·bits/32], scales and biases [out, in/groupSize];
/// element = scale · q + bias. Every bit width mx::dequantize takes.
mx::array dequantizeAffine(const mx::array& w, const mx::array& scales, const mx::array& biases, int groupSize,
                           int bits);

/// Whether kit/nn's kernels read this affine-quantized weight (2, 4 or 8 bits,
/// scales and biases one per group, as mx::quantize lays them out).
bool packedEvenly(const mx::array& w, const mx::array& scales, const mx::array& biases, int groupSize, int bits);

/// A weight packed as for dequantizeAffine, seen as rows of float32 (strided
/// words handled). For kit/nn's kernels, on arrays that are evaluated.
class PackedRows {
public:
    PackedRows(const mx::array& w, const mx::array& scales, const mx::array& biases, int groupSize, int bits);

    /// Elements in a row (the layer's input width).
    std::int64_t width() const { return groups_ * groupSize_; }
    /// Row r, dequantized into `dst` (width() values).
    void load(std::int64_t r, float* dst) const;

private:
    const std::uint32_t* words_;
    std::int64_t rowStride_, wordStride_, wordCount_, groups_;
    int groupSize_, bits_;
    cpu::Rows scales_, biases_;
    PerThread<float> groupValues_;         // each thread's scales and biases of a row
    PerThread<std::uint32_t> gatheredWords_;  // each thread's words of a row, where they are strided
};

/// x · Wᵀ (+ bias) for a weight packed as for dequantizeAffine, in `outType`,
/// without a dense copy of the weight. Up to kTiledProductMaxRows rows of x each
/// thread unpacks a cache-sized tile of its rows and multiplies it in (dot
/// products for a handful of rows of x, a single-threaded GEMM otherwise); above
/// it a panel of a few MiB is unpacked on every core into a reused buffer and
/// multiplied in by one multithreaded oneDNN float32 matmul, panel after panel. Nothing on a GPU
/// device or for layouts the kernel does not handle.
std::optional<mx::array> quantizedTiledProduct(const mx::array& x, const mx::array& w, const mx::array& scales,
                                               const mx::array& biases, int groupSize, int bits,
                                               const std::optional<mx::array>& bias, mx::Dtype outType);

/// The same for a dense weight w [out, in] of any float dtype, cast tile by tile
/// or panel by panel; above kTiledProductMaxRows rows a row-contiguous float32
/// weight is multiplied in whole, as it is.
std::optional<mx::array> tiledLinearProduct(const mx::array& x, const mx::array& w,
                                            const std::optional<mx::array>& bias, mx::Dtype outType);

}  // namespace kit::nn
