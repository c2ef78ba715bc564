#include "engine/model/transformer/z_image_feed_forward.h"

#include "kit/nn/fused.h"

namespace zimage {

ZImageFeedForward::ZImageFeedForward(int dim_, int hiddenDim_)
    : dim(dim_),
      hiddenDim(hiddenDim_),
      w1(std::make_shared<kit::nn::Linear>(dim_, hiddenDim_, false)),
      w2(std::make_shared<kit::nn::Linear>(hiddenDim_, dim_, false)),
      w3(std::make_shared<kit::nn::Linear>(dim_, hiddenDim_, false)) {
    registerModule("w1", w1);
    registerModule("w2", w2);
    registerModule("w3", w3);
}

int ZImageFeedForward::hiddenDimFor(int dim) {
    float width = float(dim) / 3.0f * 8.0f;
    return int(width);
}

mx::array ZImageFeedForward::operator()(const mx::array& x) const {
    // SiLU(w1 x) · w3 x in one pass, handed to w2 in the working precision.
    return (*w2)(kit::nn::siluGate((*w1)(x), (*w3)(x), kit::nn::workingType(x.dtype())));
}

}  // namespace zimage
