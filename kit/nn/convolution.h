#pragma once
// 2-D convolution on the CPU as float32 GEMMs over unfolded input: the unfolding
// (im2col) of a band of output pixels runs on the kit/nn pool, then one
// multithreaded BLAS product for the band, then bias and dtype conversion on the
// pool again, so the two never compete for cores and at most one band's unfolded
// input exists at a time.

#include <optional>
#include <utility>

#include <mlx/mlx.h>

namespace kit::nn {

namespace mx = mlx::core;

/// Cross-correlation of x [B, H, W, Cin] with w [Cout, kh, kw, Cin] (+ bias [Cout]),
/// as mx::conv2d computes it, in float32; the result [B, Ho, Wo, Cout] in `outType`.
/// On a GPU device (or for dtypes the kernel does not handle) MLX's conv2d runs.
mx::array unfoldedConv2d(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                         std::pair<int, int> stride, std::pair<int, int> padding, mx::Dtype outType);

}  // namespace kit::nn
