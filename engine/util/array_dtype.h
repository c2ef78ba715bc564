#pragma once
// Casts that leave an array alone when it already has the type asked for.

#include <mlx/mlx.h>

namespace zimage {

namespace mx = mlx::core;

/// The array itself (sharing its data and graph) when its type is `dtype`,
/// else a copy cast to `dtype` on the default stream.
inline mx::array ensureDType(const mx::array& a, mx::Dtype dtype) {
    return a.dtype() == dtype ? a : mx::astype(a, dtype);
}
inline mx::array ensureInt32(const mx::array& a) { return ensureDType(a, mx::int32); }
inline mx::array ensureFloat32(const mx::array& a) { return ensureDType(a, mx::float32); }
inline mx::array ensureBFloat16(const mx::array& a) { return ensureDType(a, mx::bfloat16); }

}  // namespace zimage
