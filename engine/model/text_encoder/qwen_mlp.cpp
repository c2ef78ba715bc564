/*
 * Computes a SiLU-gated feed-forward with three linear maps created and registered in the
 * constructor.
 */
#include "engine/model/text_encoder/qwen_mlp.h"

#include "kit/nn/fused.h"

namespace zimage {

// gate_proj and up_proj need the same output width because siluGate multiplies their results
// elementwise; down_proj restores the input width.
QwenMLP::QwenMLP(int dimensions, int hiddenDimensions)
    : gate_proj(std::make_shared<kit::nn::Linear>(dimensions, hiddenDimensions, false)),
      down_proj(std::make_shared<kit::nn::Linear>(hiddenDimensions, dimensions, false)),
      up_proj(std::make_shared<kit::nn::Linear>(dimensions, hiddenDimensions, false)) {
    registerModule("gate_proj", gate_proj);
    registerModule("down_proj", down_proj);
    registerModule("up_proj", up_proj);
}

mx::array QwenMLP::operator()(const mx::array& x) const {
    return (*down_proj)(kit::nn::siluGate((*gate_proj)(x), (*up_proj)(x)));
}

}  // namespace zimage
