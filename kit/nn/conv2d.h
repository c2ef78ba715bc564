#pragma once

#include <optional>

#include "kit/nn/module.h"

namespace kit::nn {

/// 2-D convolution on channels-last input: `weight` [out, kh, kw, in], `bias` [out].
/// Checkpoints in PyTorch's layout [out, in, kh, kw] are transposed with axes [0, 2, 3, 1].
class Conv2d : public Module {
public:
    Conv2d(int inputChannels, int outputChannels, int kernelSize, int stride = 1, int padding = 0, bool hasBias = true);
    std::string typeName() const override { return "Conv2d"; }
    /// x [B, H, W, in] → [B, H', W', out].
    mx::array operator()(const mx::array& x) const;

    mx::array weight;
    std::optional<mx::array> bias;
    std::pair<int, int> stride;
    std::pair<int, int> padding;
};

}  // namespace kit::nn
