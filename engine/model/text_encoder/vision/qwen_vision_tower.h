#pragma once
// The vision tower's module types. They describe the image side of a joint
// encoding by their fields only: no pipeline runs a vision tower, so none of
// them can be constructed (their constructors are declared and deleted) and
// none computes anything. Their checkpoint keys, weights and forward pass are
// not defined yet.

#include <memory>
#include <vector>

#include "engine/model/text_encoder/vision/qwen_vision_configuration.h"
#include "kit/nn/linear.h"
#include "kit/nn/norms.h"

namespace zimage {

class QwenVisionAttention : public kit::nn::Module {
public:
    QwenVisionAttention(int embedDim, int numHeads) = delete;

    int embedDim;
    int numHeads;
    int headDim;
    float scale;
    std::shared_ptr<kit::nn::Linear> qkv;
    std::shared_ptr<kit::nn::Linear> proj;
};

class QwenVisionMLP : public kit::nn::Module {
public:
    QwenVisionMLP(int dim, int hiddenDim, QwenVisionConfiguration::Activation activation) = delete;

    std::shared_ptr<kit::nn::Linear> gate;
    std::shared_ptr<kit::nn::Linear> up;
    std::shared_ptr<kit::nn::Linear> down;
    QwenVisionConfiguration::Activation activation;
};

class QwenVisionBlock : public kit::nn::Module {
public:
    QwenVisionBlock(const QwenVisionConfiguration& configuration, int blockIndex) = delete;

    int blockIndex;
    std::shared_ptr<kit::nn::RMSNorm> norm1;
    std::shared_ptr<kit::nn::RMSNorm> norm2;
    std::shared_ptr<QwenVisionAttention> attention;
    std::shared_ptr<QwenVisionMLP> mlp;
};

class QwenVisionPatchEmbed : public kit::nn::Module {
public:
    QwenVisionPatchEmbed(int patchSize, int temporalPatchSize, int inChannels, int embedDim) = delete;

    int patchSize;
    int temporalPatchSize;
    int inChannels;
    int embedDim;
    /// A 3-D convolution over (time, height, width) patches.
    std::shared_ptr<kit::nn::Module> projection;
};

class QwenVisionPatchMerger : public kit::nn::Module {
public:
    QwenVisionPatchMerger(int contextDim, int outputDim, int spatialMergeSize) = delete;

    int spatialMergeSize;
    int contextDim;
    int hiddenDim;
    int outputDim;
    int mergeUnit;
    std::shared_ptr<kit::nn::LayerNorm> norm;
    std::shared_ptr<kit::nn::Linear> mlpInput;
    std::shared_ptr<kit::nn::Linear> mlpOutput;
};

class QwenVisionTower : public kit::nn::Module {
public:
    explicit QwenVisionTower(const QwenVisionConfiguration& configuration) = delete;

    std::string typeName() const override { return "QwenVisionTower"; }

    QwenVisionConfiguration configuration;
    std::shared_ptr<QwenVisionPatchEmbed> patchEmbed;
    std::shared_ptr<QwenVisionPatchMerger> patchMerger;
    std::vector<std::shared_ptr<QwenVisionBlock>> blocks;
    int headDim;
    int rotaryInnerDim;
    int rotaryHalfDim;
    float ropeTheta;
    std::vector<float> invFrequencies;
};

}  // namespace zimage
