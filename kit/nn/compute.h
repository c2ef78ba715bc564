#pragma once
// How products run.
//
// On the CPU device, in automatic precision (the default, what a generation runs)
// and where oneDNN has a native bfloat16 kernel on this CPU (AMX, AVX512-BF16),
// products with more than a handful of rows run on the matrix engine: bfloat16
// operands, float32 accumulation, through oneDNN's matmul (kit/nn/matrix_product.h).
// Stored weights are packed once into oneDNN's blocked layout at their stored
// size; quantized weights stay quantized and are dequantized just in time into
// that layout, a panel of a few MiB at a time.
//
// Otherwise (float32 precision, which the tests of numerics and the goldens use;
// a CPU without bfloat16 instructions; a GPU device) products run as float32
// GEMMs (below), and the result is cast back to the dtype the product would have
// had (the promoted type of its operands). Weights stay as compact as they are
// stored (bfloat16, or 8-/4-bit quantized) and are converted just in time, a tile
// or a panel at a time, never a whole layer. On a GPU device MLX's own kernels run
// unchanged. This is how a layer computes, not what it returns.
//
// The BLAS is OpenBLAS (pthread build): every program linked with kit_nn binds
// MLX's BLAS and LAPACK imports to it (cmake/Blas.cmake). It runs each product on
// blasThreadCount() threads, as oneDNN and kit/nn's pool do.
//
// On the float32 path a stored weight is never converted whole. On AVX2 without
// AVX-512, from kStripProductMinRows rows up, kit/nn's strip product packs x once
// and each thread expands strips of the weight straight into its register
// kernel's layout (kit/nn/strip_product.h); a float32 weight above
// kTiledProductMaxRows rows goes to oneDNN's float32 matmul as it is. Elsewhere,
// up to kTiledProductMaxRows rows (a token, a prompt) each thread converts a
// cache-sized tile of the weight and multiplies it in; above that, a bfloat16 or
// affine-quantized weight is converted a panel at a time on every core, each
// panel multiplied in by one multithreaded oneDNN float32 matmul, and a float32
// weight goes to that matmul whole (kit/nn/conversion.h).

#include <optional>
#include <string>
#include <utility>

#include <mlx/mlx.h>

namespace kit::nn {

namespace mx = mlx::core;

/// Whether products run on the CPU device (the default device is the CPU).
bool onCpu();

/// How products compute on the CPU. `float32`: float32 operands throughout (what
/// the tests of numerics and the goldens use). `automatic` (the default, what a
/// generation runs): bfloat16 operands with float32 accumulation where oneDNN has
/// a native implementation on this CPU (AMX, AVX512-BF16), float32 elsewhere.
enum class Precision { float32, automatic };

/// Products compute in `precision` from now on (every thread).
void setPrecision(Precision precision);
Precision precision();

/// Whether products take bfloat16 operands now: automatic precision on a CPU
/// where oneDNN has a native bfloat16 implementation.
bool bfloat16Products();

/// The class of CPU products run on, as oneDNN sees it: "AMX", "AVX512-BF16",
/// "AVX-512" or "AVX2" ("other" below AVX2).
std::string cpuClass();

/// The CPU's class and instruction set, the implementation bfloat16 products run
/// on here and how threads wait, for logs and benchmarks (e.g. "AMX
/// (avx512_core_amx); bfloat16 products: brg:avx512_core_amx_bf16; threads wait:
/// passive").
std::string computeDescription();

/// OpenMP's wait policy: "passive" (what kit/nn starts programs with) unless the
/// user chose another.
std::string threadWaiting();

/// The implementation a product of `rows` rows with a stored weight [out, in]
/// (of `weightType`, or affine-quantized at `bits` when bits > 0) runs on now, in
/// the current precision, for benchmarks and logs: e.g. "oneDNN
/// brg:avx512_core_amx_bf16, 8-bit panels dequantized on all cores" or "oneDNN
/// float32 matmul, panels converted to float32 on all cores".
std::string productImplementation(int rows, int in, int out, mx::Dtype weightType, int bits = 0);

/// Threads each product (oneDNN's or the BLAS's) and each kit/nn kernel runs on:
/// OPENBLAS_NUM_THREADS (or else OMP_NUM_THREADS) when set, otherwise the
/// physical cores this process may run on. Applied once when the program starts.
int blasThreadCount();

/// Runs oneDNN, the BLAS and kit/nn's kernels on `threads` threads from now on
/// (0: back to the default of blasThreadCount()). For benchmarks and small machines.
void setComputeThreads(int threads);

/// Where the strip product does not run, up to this many rows of x products with
/// a stored (bfloat16 or affine quantized) weight convert it tile by tile into
/// per-thread GEMMs (kit/nn/conversion.h); above it, the weight is converted panel
/// by panel into multithreaded GEMMs: with many rows, rereading x for every small
/// tile costs more (see bench/README.md). A float32 weight above it goes to
/// oneDNN's float32 matmul as it is, on every CPU.
inline constexpr int kTiledProductMaxRows = 384;

/// From this many rows of x up, products in automatic precision run on the
/// matrix engine (kit/nn/matrix_product.h) where the CPU has it; fewer rows read
/// the stored weight once with dot products (memory-bound either way).
inline constexpr int kMatrixEngineMinRows = 9;

/// Up to this many rows of x, quantized modes the tiled product does not handle
/// (mxfp4) run MLX's quantized kernel; above it, dequantization and a GEMM.
inline constexpr int kQuantizedKernelMaxRows = 8;

/// x · wᵀ (+ bias) for x [..., in] and w [out, in]; result [..., out].
mx::array linearProduct(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias = std::nullopt);

/// a · b for a [..., M, K], b [..., K, N] (batch dims broadcast), under the compute policy.
mx::array matmul(const mx::array& a, const mx::array& b);

/// x · Wᵀ (+ bias) for a weight quantized by mx::quantize (affine or mxfp4).
mx::array quantizedLinearProduct(const mx::array& x, const mx::array& w, const mx::array& scales,
                                 const std::optional<mx::array>& biases, int groupSize, int bits,
                                 const std::string& mode, const std::optional<mx::array>& bias = std::nullopt);

/// 2-D convolution of x [B, H, W, Cin] with w [Cout, kh, kw, Cin] (+ bias [Cout]); on the
/// CPU through oneDNN's convolutions, bfloat16 where native (kit/nn/convolution.h).
mx::array conv2d(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                 std::pair<int, int> stride, std::pair<int, int> padding);

}  // namespace kit::nn
