/*
 * Normalisation layers that hold their scale and offset as registered parameters and leave the
 * arithmetic to fused kernels. Scales start at one and offsets at zero, so a new layer only
 * normalises until weights are loaded. Both GroupNorm entry points share one checked path.
 */
#include "kit/nn/norms.h"

#include <stdexcept>

#include "kit/nn/fused.h"

namespace kit::nn {

RMSNorm::RMSNorm(int dims, float eps_) : weight(mx::ones({dims})), eps(eps_) { registerParameter("weight", weight); }

mx::array RMSNorm::operator()(const mx::array& x) const { return rmsNorm(x, weight, eps); }

// The bias flag counts only when affine is set.
LayerNorm::LayerNorm(int dims, float eps_, bool affine, bool hasBias) : eps(eps_) {
    if (affine) {
        weight = mx::ones({dims});
        if (hasBias) bias = mx::zeros({dims});
    }
    // Registered even when empty: the slot lets an update supply the array later, and parameters()
    // omits it until then.
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

mx::array LayerNorm::operator()(const mx::array& x) const { return mx::fast::layer_norm(x, weight, bias, eps); }

GroupNorm::GroupNorm(int groups_, int dims, float eps_, bool affine) : groups(groups_), eps(eps_) {
    // For example, 320 channels in 32 groups gives 10 each, while 48 leaves a remainder of 16 and
    // throws.
    if (dims % groups_ != 0) throw std::invalid_argument("GroupNorm: channels must divide into groups");
    if (affine) {
        weight = mx::ones({dims});
        bias = mx::zeros({dims});
    }
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

mx::array GroupNorm::operator()(const mx::array& x) const { return normalise(x, false); }

mx::array GroupNorm::withSilu(const mx::array& x) const { return normalise(x, true); }

mx::array GroupNorm::normalise(const mx::array& x, bool thenSilu) const {
    // The rank is tested first, so the last axis is read only when there is one.
    if (x.ndim() < 2 || x.shape(-1) % groups != 0)
        throw std::invalid_argument("GroupNorm: input channels do not match the groups");
    return groupNorm(x, groups, weight, bias, eps, thenSilu);
}

}  // namespace kit::nn
