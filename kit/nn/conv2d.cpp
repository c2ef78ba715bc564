/*
 * Sets up a convolution layer's starting weight and optional zero bias, registers both, and
 * forwards calls to conv2d.
 */
#include "kit/nn/conv2d.h"

#include <cmath>

#include "kit/nn/compute.h"

namespace kit::nn {

// Weights start uniform within 1/sqrt(in·k·k) of zero: in = 4, k = 3 gives ±1/6.
Conv2d::Conv2d(int in, int out, int k, int s, int p, bool hasBias)
    : weight(mx::random::uniform(-1.0f / std::sqrt(float(in * k * k)), 1.0f / std::sqrt(float(in * k * k)),
                                 {out, k, k, in})),
      stride{s, s},
      padding{p, p} {
    if (hasBias) bias = mx::zeros({out});
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

mx::array Conv2d::operator()(const mx::array& x) const { return conv2d(x, weight, bias, stride, padding); }

}  // namespace kit::nn
