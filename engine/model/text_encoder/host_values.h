#pragma once
// Reading small tensors back to the host (evaluates them).

#include <vector>

#include <mlx/mlx.h>

namespace zimage {

/// The values of an integer tensor as int32, flattened in row order.
inline std::vector<int> hostInts(const mlx::core::array& a) {
    namespace mx = mlx::core;
    auto flat = mx::contiguous(mx::reshape(mx::astype(a, mx::int32), {-1}));
    mx::eval(flat);
    return {flat.data<int>(), flat.data<int>() + flat.size()};
}

}  // namespace zimage
