#pragma once
// 2-D convolution on the CPU, channels last (NHWC) as MLX hands it over.
//
// Through oneDNN's convolution primitives: bfloat16 operands with float32
// accumulation in automatic precision where oneDNN has a native kernel for the
// shape on this CPU (AMX, AVX512-BF16), float32 otherwise. A stored weight (an
// evaluated array, as a loaded layer's is) of the kernel's operand type is
// reordered into the primitive's layout once, at its stored size, and kept in
// kit/nn's store of packed weights for exactly as long as the weight's data
// (kit/nn/packed_weights.h); a weight of another type (bfloat16 on the float32
// path) is reordered per call, never kept widened. The most recently used
// primitives are kept, by shape. Where oneDNN's float32 kernel is its AVX2 one,
// which runs about twice as fast on its own blocked layout as on channels-last,
// each image goes through in bands of output rows: a band's input rows reordered
// into that layout, the convolution, its rows reordered back out, so only one
// band's blocked buffers (about 16 MiB of input) exist at a time.
//
// Where oneDNN has no kernel (or only a reference one), float32 GEMMs over
// unfolded input: the unfolding (im2col) of a band of output pixels runs on the
// kit/nn pool, then one multithreaded BLAS product for the band, then bias and
// dtype conversion on the pool again, so the two never compete for cores and at
// most one band's unfolded input exists at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <mlx/mlx.h>

namespace kit::nn {

namespace mx = mlx::core;

/// Float32 convolutions run on oneDNN's kernels (true) or as unfolded BLAS
/// products (false), whichever bench/README.md measured faster here.
inline constexpr bool kOnednnFloat32Convolutions = true;

/// Cross-correlation of x [B, H, W, Cin] with w [Cout, kh, kw, Cin] (+ bias [Cout])
/// on the CPU, under the compute precision; the result [B, Ho, Wo, Cout] in `outType`.
mx::array cpuConv2d(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                    std::pair<int, int> stride, std::pair<int, int> padding, mx::Dtype outType);

/// The same through oneDNN, with bfloat16 operands (`bfloat16`, native kernels
/// only) or float32 ones; nothing when oneDNN has no such kernel for the shape or
/// the operands are ones it does not take.
std::optional<mx::array> onednnConv2d(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                                      std::pair<int, int> stride, std::pair<int, int> padding, mx::Dtype outType,
                                      bool bfloat16);

/// The implementation oneDNN runs for a convolution of x `input` [B, H, W, Cin] with
/// a weight `weight` [Cout, kh, kw, Cin] (e.g. "brg_conv_fwd:avx512_core_amx"); empty
/// when none. The float32 path's kernels write float32 whatever the result's type.
std::string onednnConvImplementation(const mx::Shape& input, const mx::Shape& weight, std::pair<int, int> stride,
                                     std::pair<int, int> padding, bool bfloat16);

/// Cross-correlation of x [B, H, W, Cin] with w [Cout, kh, kw, Cin] (+ bias [Cout]),
/// as mx::conv2d computes it, in float32; the result [B, Ho, Wo, Cout] in `outType`.
/// On a GPU device (or for dtypes the kernel does not handle) MLX's conv2d runs.
mx::array unfoldedConv2d(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                         std::pair<int, int> stride, std::pair<int, int> padding, mx::Dtype outType);

}  // namespace kit::nn
