#pragma once
// Products on the CPU's matrix engine: bfloat16 operands, float32 accumulation,
// through oneDNN's matmul (AMX or AVX512-BF16 kernels only; see onednn.h).
//
// Weights reach the kernel in the blocked layout oneDNN's kernel reads:
// - a stored float weight (an evaluated array, as a loaded layer's is) is packed
//   into that layout once, the first time a product of enough rows uses it, and
//   kept bfloat16-sized in kit/nn's store of packed weights for exactly as long as
//   the weight's data (kit/nn/packed_weights.h; past the store's budget a weight
//   is read in its own layout every time);
// - an affine-quantized weight stays quantized: each product dequantizes a panel
//   of its features at a time (a few MiB) straight into that layout, on every
//   core, into scratch that is reused, and multiplies it in before the next.
// Activations enter as they are when they are row-contiguous bfloat16 (what a
// bfloat16 network hands over), otherwise they are converted at the kernel's
// input. Used by compute.cpp when bfloat16Products() holds.

#include <optional>
#include <string>

#include <mlx/mlx.h>

#include "kit/nn/packed_weights.h"

namespace kit::nn {

namespace mx = mlx::core;

/// Products with at least this many rows (an image's tokens) pack their stored
/// weight. Fewer rows (a prompt, a token) read it in its own layout: there oneDNN
/// runs about as fast on it (bench/README.md), and a packed copy would only add
/// the layer's size to memory.
inline constexpr int kPackMinRows = 1024;

/// x · wᵀ (+ bias) for x [..., in] and a float weight w [out, in], in `outType`.
/// Nothing when the CPU has no native bfloat16 kernel for this shape or a dtype
/// is one the kernels do not handle.
std::optional<mx::array> bfloat16LinearProduct(const mx::array& x, const mx::array& w,
                                               const std::optional<mx::array>& bias, mx::Dtype outType);

/// The same for a weight quantized by mx::quantize in affine mode (packed words,
/// scales, biases; 2, 4 or 8 bits).
std::optional<mx::array> bfloat16QuantizedProduct(const mx::array& x, const mx::array& w, const mx::array& scales,
                                                  const mx::array& biases, int groupSize, int bits,
                                                  const std::optional<mx::array>& bias, mx::Dtype outType);

/// The implementation oneDNN runs for a bfloat16 product of this shape (rows × in
/// → out), e.g. "brg:avx512_core_amx_bf16"; empty when it has none.
std::string bfloat16ProductImplementation(int rows, int in, int out);

}  // namespace kit::nn
