#pragma once
// Reading small MLX arrays back in tests.

#include <vector>

#include <mlx/mlx.h>

namespace quorvane::testing {

/// The elements of `a` in row-major order as float32 (evaluates it).
std::vector<float> values(const mlx::core::array& a);

/// The largest absolute element-wise difference of two arrays (broadcast).
float maxAbsDifference(const mlx::core::array& a, const mlx::core::array& b);

}  // namespace quorvane::testing
