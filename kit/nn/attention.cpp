#include "kit/nn/attention.h"

#include "kit/nn/compute.h"

namespace kit::nn {

mx::array scaledDotProductAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                                    const std::string& maskMode, const std::optional<mx::array>& mask) {
    if (!onCpu()) return mx::fast::scaled_dot_product_attention(q, k, v, scale, maskMode, mask);
    auto f32 = [](const mx::array& a) { return a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32); };
    std::optional<mx::array> m;
    if (mask) m = f32(*mask);
    auto out = mx::fast::scaled_dot_product_attention(f32(q), f32(k), f32(v), scale, maskMode, m);
    return mx::astype(out, q.dtype());
}

}  // namespace kit::nn
