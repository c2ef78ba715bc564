/*
 * Computes a residual block: two rounds of normalisation, SiLU and convolution, added to the
 * input. The first convolution changes the channel count, and the padding of 1 keeps the map size,
 * so the two sides of the sum match.
 */
#include "engine/model/vae/vae_resnet_block_2d.h"

#include "kit/nn/fused.h"

namespace zimage {

using namespace kit::nn;

VAEResnetBlock2D::VAEResnetBlock2D(int inChannels, int outChannels, int normGroups, float eps)
    : isConvShortcut(inChannels != outChannels),
      norm1(std::make_shared<GroupNorm>(normGroups, inChannels, eps)),
      conv1(std::make_shared<Conv2d>(inChannels, outChannels, 3, 1, 1)),
      norm2(std::make_shared<GroupNorm>(normGroups, outChannels, eps)),
      conv2(std::make_shared<Conv2d>(outChannels, outChannels, 3, 1, 1)) {
    if (isConvShortcut) convShortcut = std::make_shared<Conv2d>(inChannels, outChannels, 1, 1, 0);
    registerModule("norm1", norm1);
    registerModule("conv1", conv1);
    registerModule("norm2", norm2);
    registerModule("conv2", conv2);
    // The pointer is still null here when the channel counts are equal.
    registerModule("conv_shortcut", convShortcut);
}

mx::array VAEResnetBlock2D::operator()(const mx::array& x) const {
    auto h = (*conv1)(norm1->withSilu(x));
    h = (*conv2)(norm2->withSilu(h));
    // The shortcut starts from the raw input, not the normalised one; its 1 × 1 kernel changes
    // channels without mixing neighbouring positions.
    auto shortcut = isConvShortcut ? (*convShortcut)(x) : x;
    // The residual sum on every core (a gate of one), over the shortcut's buffer where it can.
    return gatedResidual(shortcut, mx::array(1.0f, h.dtype()), h);
}

}  // namespace zimage
