/*
 * Builds each result as an expression of MLX array operations, leaving the input unchanged.
 */
#include "kit/nn/activations.h"

#include <cmath>

namespace kit::nn {

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

mx::array geluApproximate(const mx::array& x) {
    const float c = std::sqrt(2.0f / float(M_PI));
    // The constants take x's dtype, so a half-precision input is not promoted to float32.
    auto inner = mx::multiply(
        mx::array(c, x.dtype()),
        mx::add(x, mx::multiply(mx::array(0.044715f, x.dtype()), mx::power(x, mx::array(3.0f, x.dtype())))));
    return mx::multiply(mx::multiply(mx::array(0.5f, x.dtype()), x),
                        mx::add(mx::array(1.0f, x.dtype()), mx::tanh(inner)));
}

mx::array upsampleNearest(const mx::array& x, int factor) {
    auto s = x.shape();
    int b = s[0], h = s[1], w = s[2], c = s[3];
    // The axes of length 1 are stretched to factor, which repeats each pixel: with factor 2, a row
    // a, b becomes a, a, b, b.
    auto y = mx::reshape(x, {b, h, 1, w, 1, c});
    y = mx::broadcast_to(y, {b, h, factor, w, factor, c});
    return mx::reshape(y, {b, h * factor, w * factor, c});
}

}  // namespace kit::nn
