#pragma once
// The output head: adaptive-scale layer norm and a projection to patch features.

#include <memory>

#include "kit/nn/linear.h"
#include "kit/nn/norms.h"

namespace zimage {

namespace mx = mlx::core;

/// Holds the final layer's modulation linear under key "1".
class ZImageFinalLayerAdaLN : public kit::nn::Module {
public:
    ZImageFinalLayerAdaLN(int inputSize, int outputSize);
    std::string typeName() const override { return "ZImageFinalLayerAdaLN"; }

    std::shared_ptr<kit::nn::Linear> linear;  // "1": inputSize → outputSize, with bias
};

/// Children "norm_final" (layer norm, eps 1e-6, no affine parameters), "linear"
/// (hiddenSize → outChannels) and "adaLN_modulation" (min(hiddenSize, 256) → hiddenSize).
class ZImageFinalLayer : public kit::nn::Module {
public:
    ZImageFinalLayer(int hiddenSize, int outChannels);
    std::string typeName() const override { return "ZImageFinalLayer"; }

    /// x [B, L, hiddenSize], conditioning [N, min(hiddenSize, 256)] →
    /// linear( norm_final(x) · (1 + adaLN(SiLU(conditioning))) ): [B, L, outChannels].
    mx::array operator()(const mx::array& x, const mx::array& conditioning) const;

    int hiddenSize;
    int outChannels;
    std::shared_ptr<kit::nn::LayerNorm> normFinal;
    std::shared_ptr<kit::nn::Linear> linear;
    std::shared_ptr<ZImageFinalLayerAdaLN> adaLNModulation;
};

}  // namespace zimage
