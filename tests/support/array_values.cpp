#include "tests/support/array_values.h"

namespace quorvane::testing {

namespace mx = mlx::core;

std::vector<float> values(const mx::array& a) {
    // A reshaped slice can stay a strided view: copy to row order before reading.
    auto f = mx::contiguous(mx::astype(mx::reshape(a, {-1}), mx::float32));
    mx::eval(f);
    return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

float maxAbsDifference(const mx::array& a, const mx::array& b) {
    return values(mx::max(mx::abs(mx::subtract(a, b))))[0];
}

}  // namespace quorvane::testing
