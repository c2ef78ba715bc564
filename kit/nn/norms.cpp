#include "kit/nn/norms.h"

#include <stdexcept>

namespace kit::nn {

RMSNorm::RMSNorm(int dims, float eps_) : weight(mx::ones({dims})), eps(eps_) { registerParameter("weight", weight); }

mx::array RMSNorm::operator()(const mx::array& x) const { return mx::fast::rms_norm(x, weight, eps); }

LayerNorm::LayerNorm(int dims, float eps_, bool affine, bool hasBias) : eps(eps_) {
    if (affine) {
        weight = mx::ones({dims});
        if (hasBias) bias = mx::zeros({dims});
    }
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

mx::array LayerNorm::operator()(const mx::array& x) const { return mx::fast::layer_norm(x, weight, bias, eps); }

GroupNorm::GroupNorm(int groups_, int dims, float eps_, bool affine) : groups(groups_), eps(eps_) {
    if (dims % groups_ != 0) throw std::invalid_argument("GroupNorm: channels must divide into groups");
    if (affine) {
        weight = mx::ones({dims});
        bias = mx::zeros({dims});
    }
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

mx::array GroupNorm::operator()(const mx::array& x) const {
    auto shape = x.shape();
    int batch = shape.front();
    int channels = shape.back();
    if (channels % groups != 0) throw std::invalid_argument("GroupNorm: input channels do not match the groups");
    // [B, positions, G, C/G]: the statistics run over positions and the group's channels.
    auto h = mx::reshape(mx::astype(x, mx::float32), {batch, -1, groups, channels / groups});
    auto mean = mx::mean(h, std::vector<int>{1, 3}, true);
    auto var = mx::var(h, std::vector<int>{1, 3}, true);
    h = mx::multiply(mx::subtract(h, mean), mx::rsqrt(mx::add(var, mx::array(eps))));
    auto y = mx::reshape(h, shape);
    if (weight) y = mx::add(mx::multiply(y, *weight), *bias);
    return mx::astype(y, x.dtype());
}

}  // namespace kit::nn
